"""A backend for the algorithm server peer that answers as a faulty server, or a proxy in front of
one, would.

- HTTP operations: {"status": "ok"} until ``script({"status", "content_type", "body"})`` sets the
  reply that every operation gets from then on (the body is text; "\\udcXX" stands for the byte
  XX that is no UTF-8); ``reset`` goes back to the ordinary reply.
- Session start events ("start_video_detection", "detect_video", "train"): answered with
  "error_ocurred" and ``UNENCODABLE_ERROR``, a message naming a file whose name is not UTF-8,
  unless ``script({"runs": {start event: [[event, data], ...]}})`` gives the run that a start
  event gets: those events, sent to every client one after the other (``PAUSE`` seconds apart),
  whoever is still there, until ``reset``. An event named "exit" ends the server process instead
  (a server that dies in the middle of a run).
"""
import asyncio
import os

from aiohttp import web

UNENCODABLE_ERROR = "file clip\udcff.avi not found."
START_EVENTS = ("start_video_detection", "detect_video", "train")
PAUSE = 0.005


class HostileBackend:
    client_manager = None

    def __init__(self):
        self.reply = None
        self.runs = {}
        self.generation = 0
        self.emitter = None

    def bind(self, emitter):
        self.emitter = emitter

    def reset(self):
        """The ordinary replies again; a run under way stops."""
        self.reply = None
        self.runs = {}
        self.generation += 1

    async def settle(self):
        """Until what a stopped run had queued has gone out."""
        while not self.emitter.idle():
            await asyncio.sleep(0.002)

    def script(self, instructions):
        if "runs" in instructions:
            self.runs = instructions["runs"]
        else:
            self.reply = instructions

    async def call(self, operation, data):
        if self.reply is None:
            return {"status": "ok"}
        return web.Response(status=self.reply.get("status", 200), content_type=self.reply["content_type"],
                            body=self.reply["body"].encode("utf-8", "surrogateescape"))

    async def run(self, event, data):
        if event not in START_EVENTS:
            return
        if event not in self.runs:
            self.emitter.emit("error_ocurred", UNENCODABLE_ERROR)
            return
        generation = self.generation
        for name, payload in self.runs[event]:
            if generation != self.generation:
                return
            if name == "exit":
                await self.emitter.drained()
                await asyncio.sleep(0.05)
                os._exit(1)
            self.emitter.emit(name, payload)
            await asyncio.sleep(PAUSE)


def make_backend(args):
    return HostileBackend()
