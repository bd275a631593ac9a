"""Runs programs for exit tables without paying for the interpreter's start and imports each
time: it imports once, then forks a child per program, which runs the program as its main code
and ends as any program does (atexit, finalization). One JSON line per program on stdin
({"script", "out", "err", "timeout"}), one line back ({"status"}: the child's exit code, negative
for a signal, null when it had to be killed after `timeout` seconds)."""
import json
import os
import signal
import sys
import time


def serve(imports):
    exec(imports, {"__name__": "__zygote__"})
    for line in sys.stdin:
        request = json.loads(line)
        pid = os.fork()
        if pid == 0:
            child(request)  # never returns: the program ends the process
        deadline = time.monotonic() + request["timeout"]
        status = None
        while True:
            done, wait_status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(wait_status)
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.002)
        sys.stdout.write(json.dumps({"status": status}) + "\n")
        sys.stdout.flush()


def child(request):
    for fd, path in ((1, request["out"]), (2, request["err"])):
        target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(target, fd)
        os.close(target)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    sys.stdin = open(0, closefd=False)
    code = compile(request["script"], "<program>", "exec")
    exec(code, {"__name__": "__main__"})
    raise SystemExit(0)


if __name__ == "__main__":
    serve(sys.argv[1])
