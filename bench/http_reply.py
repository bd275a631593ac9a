"""Memory of a large JSON reply: `HttpRequest.get()` against Python's own straightforward form
(`urllib.request.urlopen(url).read()` then `json.loads`) in the same run.

A server in this process answers GET with one 400 MB JSON document: records that each carry a
few KB of text, so the decoded value takes about the body's own size and what is measured is
what the request adds on top of it. The reply comes with a Content-Length, and once more in
chunks without one. Each run is a child process of its own: it imports everything first, notes
its resident memory, sends the request, keeps the decoded value and reports its memory again;
its peak (from the kernel's accounting of the ended child) less the first figure is the
request's peak. Prints, per case, the median over the runs of that peak as a multiple of the body
size, and of what the decoded value keeps. Target: `HttpRequest`'s peak at most 2.5x the body.

    .venv/bin/python bench/http_reply.py [--megabytes N] [--runs N]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = 2.5

CHILD = """
import json, sys, urllib.request
sys.path.insert(0, {root!r})
from orvex.__internal.utils import http

def rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

before = rss()
if {how!r} == "orvex":
    status, value = http.HttpRequest({url!r}).get()
else:
    with urllib.request.urlopen({url!r}) as reply:
        status, value = reply.status, json.loads(reply.read())
assert status == 200 and len(value["records"]) > 0, status
print(json.dumps({{"before_kib": before, "after_kib": rss()}}))
"""


def document(megabytes):
    """A JSON document of about `megabytes` MB, encoded."""
    record = {"name": "", "text": "x" * 4000}
    size = len(json.dumps(record)) + 2
    records = [{"name": "record-{:08d}".format(i), "text": "x" * 4000} for i in range(megabytes * 1024 * 1024 // size)]
    return json.dumps({"kind": "bench", "records": records}).encode()


class Server:
    """Answers every GET with `body`: with a Content-Length on "/length", in 1 MB chunks on "/chunked"."""

    def __init__(self, body):
        self.body = memoryview(body)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:{}".format(self.listener.getsockname()[1])
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    def answer(self, connection):
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                data = connection.recv(65536)
                if not data:
                    return
                request += data
            chunked = request.split(b" ")[1].startswith(b"/chunked")
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            try:
                if not chunked:
                    connection.sendall((head + "Content-Length: {}\r\n\r\n".format(len(self.body))).encode())
                    connection.sendall(self.body)
                    return
                connection.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
                step = 1 << 20
                for at in range(0, len(self.body), step):
                    piece = self.body[at:at + step]
                    connection.sendall(b"%x\r\n" % len(piece))
                    connection.sendall(piece)
                    connection.sendall(b"\r\n")
                connection.sendall(b"0\r\n\r\n")
            except OSError:
                pass


def measured(how, url):
    """Runs one child and returns its figures with its peak (the kernel's, for that child alone)."""
    code = CHILD.format(root=ROOT, how=how, url=url)
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = process.stdout.read()
    err = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode:
        raise RuntimeError("{} {} failed:\n{}".format(how, url, err.decode()))
    figures = json.loads(out.decode().strip().splitlines()[-1])
    figures["peak_kib"] = usage.ru_maxrss
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=400)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()

    body = document(options.megabytes)
    body_kib = len(body) / 1024
    server = Server(body)
    cases = {
        "HttpRequest, Content-Length": ("orvex", server.url + "/length"),
        "HttpRequest, chunked": ("orvex", server.url + "/chunked"),
        "urllib + json, Content-Length": ("python", server.url + "/length"),
        "urllib + json, chunked": ("python", server.url + "/chunked"),
    }
    peaks = {name: [] for name in cases}
    kept = {name: [] for name in cases}
    for _ in range(options.runs):
        for name, (how, url) in cases.items():  # alternately, so that every case meets the same machine
            figures = measured(how, url)
            peaks[name].append((figures["peak_kib"] - figures["before_kib"]) / body_kib)
            kept[name].append((figures["after_kib"] - figures["before_kib"]) / body_kib)

    print("a {:.0f} MB JSON reply, {} runs of each case, alternately".format(len(body) / 1e6, options.runs))
    for name in cases:
        print("{:<32} peak {:.2f}x the body (runs {:.2f}..{:.2f}); the decoded value keeps {:.2f}x".format(
            name, statistics.median(peaks[name]), min(peaks[name]), max(peaks[name]), statistics.median(kept[name])))
    over = []
    for ours, theirs in (("HttpRequest, Content-Length", "urllib + json, Content-Length"),
                         ("HttpRequest, chunked", "urllib + json, chunked")):
        peak = statistics.median(peaks[ours])
        print("ratio {:<28} {:.2f}x the body (target <= {}x); {:.2f}x of urllib + json's peak".format(
            ours, peak, TARGET, peak / statistics.median(peaks[theirs])))
        if peak > TARGET:
            over.append(ours)
    print("targets: " + ("OVER TARGET: " + ", ".join(over) if over else "ok"))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
