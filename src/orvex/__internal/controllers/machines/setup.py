"""The connect and unregister commands: this machine's registration with a project, and the
machine channel on which the platform sends dataset jobs."""
import os


class MachineError(Exception):
    pass


JOB_KEYS = ("project_id", "dataset", "field_path_name", "subfield_path_name", "label_format")
# Job values that name folders under the system folder: one path component each.
FOLDER_KEYS = ("dataset", "field_path_name", "subfield_path_name", "label_format")
JOB_KINDS = ("pull_dataset", "translate_dataset")


def _project_key(given):
    from orvex.__internal.data.persistance import accounts

    key = given if given else accounts.get_project_key()
    if not key:
        raise MachineError(
            "no project is set: pass --project-key KEY, or run orvex set-project KEY first.\n\n"
            "    Usage: orvex connect --project-key KEY\n")
    return key


def get_specification():
    """The machine specification record, with the total memory in bytes."""
    from orvex.__internal.utils import system

    specification = system.get_machine_specifications()
    memory = system.get_memory_information()
    specification["memory"] = memory.get("System Total Virtual Memory (B)")
    return specification


def connect(args):
    from orvex.__internal.connectors import machines as machines_connector
    from orvex.__internal.data.persistance import machines
    from orvex.__internal.utils import log

    stored = machines.get()
    if stored is not None and args.uuid is None:
        raise MachineError(
            "this machine is registered already (UUID {}, project {}): run orvex connect --uuid {} to connect it "
            "again, or orvex unregister first".format(stored.uuid, stored.project_key, stored.uuid))
    project_key = _project_key(args.project_key)
    reply = machines_connector.register(project_key, get_specification(), args.uuid)
    uuid = reply["uuid"]
    machines.save(uuid, project_key)
    log.info("machine {} registered in project {}".format(uuid, project_key))
    _run_until_interrupted(serve(uuid))
    log.info("machine disconnected", start="\n")


def _run_until_interrupted(coroutine):
    """Runs the coroutine on the default event loop until Ctrl-C. The interrupt also stops the
    loop, so a job step that swallows it (a manifest poll) cannot keep the machine connected."""
    import signal

    loop = _default_event_loop()
    interrupted = []

    def interrupt(signum, frame):
        interrupted.append(signum)
        loop.call_soon_threadsafe(loop.stop)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, interrupt)
    try:
        loop.run_until_complete(coroutine)
    except KeyboardInterrupt:
        pass
    except RuntimeError:
        if not interrupted:  # stopped by the interrupt before the coroutine ended
            raise
    finally:
        signal.signal(signal.SIGINT, previous)


def _default_event_loop():
    import asyncio

    try:
        loop = asyncio.get_event_loop()
        if not loop.is_closed():
            return loop
    except RuntimeError:
        pass
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    return loop


async def serve(uuid):
    """Connects the channel and serves its jobs until the process is interrupted."""
    from orvex.__internal.connectors import machines as machines_connector
    from orvex.__internal.utils import log
    from orvex.__internal.utils.websocket import AsyncWebsocketClient

    interval = float(os.environ.get("ORVEX_MACHINE_RECONNECTION_INTERVAL") or 5)
    jobs = Jobs()
    client = AsyncWebsocketClient(machines_connector.channel_url(), jobs.on_message, reconnection_interval=interval,
                                  with_auth=True, query_params={"uuid": uuid})
    jobs.client = client
    log.set_from_remote(True)
    try:
        await client.connect()
        await client.recieve()
    finally:
        log.set_from_remote(False)


def refusal(job):
    """Why a job's values cannot name its folders, or None."""
    for key in FOLDER_KEYS:
        value = job.get(key)
        if not isinstance(value, str) or value in ("", ".", "..") or any(c in value for c in "/\\\0"):
            return "the job's {} {!r} is not a plain folder name".format(key, value)
    return None


class Jobs:
    """Runs the platform's dataset jobs, each as a task of its own, reporting on the channel."""

    def __init__(self):
        self.client = None
        self.tasks = set()

    def _spawn(self, coroutine):
        import asyncio

        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def send_status(self, status, channel_name):
        await self.client.send_json({"type": "status", "channel_name": channel_name, "status": status})

    async def send_download_progress(self, progress, channel_name):
        await self.client.send_json({"type": "download_progress", "channel_name": channel_name, "progress": progress})

    async def on_message(self, message):
        from orvex.__internal.utils import log

        # The receive loop must never wait here: sends and jobs run in tasks of their own.
        if not isinstance(message, dict) or message.get("type") not in JOB_KINDS:
            return
        channel_name = message.get("channel_name")
        job = {key: message.get(key) for key in JOB_KEYS}
        problem = refusal(job)
        if problem is not None:
            log.dated_error("job refused: " + problem)
            self._spawn(self.client.send_json({"type": "job_refused", "channel_name": channel_name, "error": problem}))
            return
        remote = {"send_status": self.send_status, "send_download_progress": self.send_download_progress,
                  "channel_name": channel_name}
        self._spawn(self.run(message["type"], job, remote))

    async def run(self, kind, job, remote):
        import asyncio

        from orvex.__internal.utils import log

        try:
            from orvex.__internal.controllers.dataset import setup as dataset_setup

            if kind == "pull_dataset":
                work = dataset_setup.DatasetInstaller(job, remote=remote, retry=True)
                await work.install()
            else:
                work = dataset_setup.DatasetTranslator(args=job, remote=remote, retry=True)
                await work.translate()
            await work.task
        except asyncio.CancelledError:
            raise
        except Exception as error:  # noqa: BLE001 - every failure of a job is reported to the platform
            message = str(error) or type(error).__name__
            log.dated_error("job failed: " + message)
            await self.client.send_json({"type": "job_failed", "channel_name": remote["channel_name"],
                                         "error": message})


def unregister(args):
    from orvex.__internal.connectors import machines as machines_connector
    from orvex.__internal.data.persistance import accounts, machines
    from orvex.__internal.utils import log

    stored = machines.get()
    uuid = args.machine_uuid if args.machine_uuid else (stored.uuid if stored is not None else None)
    if not uuid:
        raise MachineError("this machine is not registered.\n\n    Usage: orvex unregister [UUID]\n")
    ours = stored is not None and stored.uuid == uuid
    project_key = stored.project_key if ours else accounts.get_project_key()
    if not project_key:
        raise MachineError("no project is set: run orvex set-project KEY first.\n\n    Usage: orvex unregister UUID\n")
    from orvex.__internal.connectors.exceptions import NotFound

    try:
        machines_connector.unregister(project_key, uuid)
    except NotFound:
        if not ours:
            raise
        # Gone on the platform already: the local record is all that is left of it.
        machines.delete()
        log.info("machine {} was not registered on the platform any more; its local record is removed".format(uuid))
        return
    if ours:
        machines.delete()
    log.success("machine {} unregistered".format(uuid))
