"""Runs the `orvex` command as a process against peers of the test process (platform emulator,
machine channel, container engine), with a scratch system folder of its own."""
import os
import signal
import subprocess
import sys
import time

ORVEX = os.path.join(os.path.dirname(sys.executable), "orvex")
STATUS = "\x1b[1m\x1b[36m[orvex]\x1b[0m "
ERROR = "\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m "


class Cli:
    def __init__(self, home, env):
        self.home = home
        self.env = dict(os.environ, ORVEX_HOME=str(home), **env)

    def run(self, *args, timeout=60):
        """(exit status, standard output, standard error) of one command."""
        done = subprocess.run([ORVEX] + list(args), env=self.env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    def start(self, *args):
        return subprocess.Popen([ORVEX] + list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, stdin=subprocess.DEVNULL)

    @staticmethod
    def interrupt(process, timeout=20):
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err

    def prepare(self, username, token, project_key="proj-1"):
        """The system folder as `orvex setup`, `login -u -t` and `set-project` leave it, made in this
        process (the commands themselves have their own tests)."""
        from orvex.__internal.data import config as data_config
        from orvex.__internal.data.persistance import accounts
        from orvex.__internal.data.persistance import config as database
        from orvex.__internal.data.user import authentication

        saved = os.environ.get("ORVEX_HOME")
        os.environ["ORVEX_HOME"] = str(self.home)
        try:
            data_config.ensure_system_folder()
            data_config.save_settings({"api_version": "1", "subfield": "object-detection"})
            database.create_tables()
            authentication.save_authorization_token(username, token)
            accounts.update_project(project_key)
        finally:
            if saved is None:
                del os.environ["ORVEX_HOME"]
            else:
                os.environ["ORVEX_HOME"] = saved
        return self


def wait_until(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)
