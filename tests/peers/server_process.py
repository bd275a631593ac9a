"""A server the tests run as a child process, with a scratch folder of its own."""
import shutil
import subprocess


class ServerProcess:
    _process = None
    _work = None

    def _stop_process(self):
        if self._process and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None

    def stop(self):
        self._stop_process()
        if self._work:
            shutil.rmtree(self._work, ignore_errors=True)
            self._work = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
