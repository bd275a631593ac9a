"""Entry of the `orvex` console command: loading `orvex.__main__` runs the console tool."""
import sys

# What a shell reports for a program that wrote into a closed pipe: 128 + SIGPIPE.
BROKEN_PIPE_STATUS = 128 + 13
_NAMES = {1: "standard output", 2: "standard error"}


def run():
    _bind_extensions_lazily()
    _replace_what_the_output_cannot_hold()
    streams = _guard_standard_streams()
    try:
        try:
            try:
                import orvex.__main__  # noqa: F401
            except KeyboardInterrupt:
                sys.stdout.write("\n")
                sys.exit(130)
            finally:
                # Output still buffered meets a broken output here, not in the interpreter's shutdown.
                sys.stdout.flush()
                sys.stderr.flush()
        except OutputError as error:
            _report(error)
            _say_nothing_more()
            raise SystemExit(error.code) from None
        finally:
            _release_standard_streams(streams)
    finally:
        _leave_the_rest_to_the_system()


def _bind_extensions_lazily():
    # The interpreter opens extension modules with every function binding resolved at once, a
    # few thousand symbol look-ups for the tool's modules and the C++ runtime on each start.
    # Bound on first call instead, a start costs only what it calls. A module whose library
    # lacks a function it calls then fails at that call rather than at its import.
    import os

    flags = sys.getdlopenflags()
    if flags & os.RTLD_NOW:
        sys.setdlopenflags((flags & ~os.RTLD_NOW) | os.RTLD_LAZY)


def _replace_what_the_output_cannot_hold():
    # An output in a narrow encoding (PYTHONIOENCODING=ascii, a locale without UTF-8) shows a
    # character it cannot hold as "?" rather than failing on it; bytes of the command line that
    # were no text in the file-system encoding still go out as they came in.
    stream = sys.stdout
    if stream is None or getattr(stream, "errors", None) not in ("strict", "surrogateescape"):
        return
    import codecs

    codecs.register_error("orvex.replace", _replace_unencodable)
    try:
        stream.reconfigure(errors="orvex.replace")
    except (AttributeError, ValueError):
        pass  # not a text stream of the interpreter's own


def _replace_unencodable(error):
    if not isinstance(error, UnicodeEncodeError):
        raise error
    out = bytearray()
    for character in error.object[error.start:error.end]:
        code = ord(character)
        out += bytes((code - 0xDC00,)) if 0xDC80 <= code <= 0xDCFF else b"?"
    return bytes(out), error.end


def _leave_the_rest_to_the_system():
    # The process ends with the tool. The interpreter's last collections walk every object
    # still alive (modules, classes, functions: thousands, far more after a command that loaded
    # SQLAlchemy or OpenCV) only to free memory the system takes back anyway, a tenth of the
    # instructions a short command runs. Garbage the command left is collected here, finalizers
    # and all, as at exit; what is still in use is frozen, out of those collections' way. Tests
    # that ask for nanobind's report of leaked objects keep them: the report counts what they free.
    import os

    if os.environ.get("ORVEX_LEAK_WARNINGS") == "1":
        return
    import gc

    gc.collect()
    gc.freeze()


class OutputError(SystemExit):
    """A standard output or error that cannot be written ends the command.

    An exit, so that every catch that turns a failure into a line or a value lets it pass, and
    it ends the command with its status even where nothing reports it: 141 for a reader that has
    gone, as a shell reports a program that SIGPIPE ended, 1 for any other write error.
    """

    def __init__(self, fd, error):
        super().__init__(BROKEN_PIPE_STATUS if isinstance(error, BrokenPipeError) else 1)
        self.fd = fd
        self.error = error


class _Output:
    """sys.stdout or sys.stderr of the console tool: a write error of the stream it wraps (None:
    a descriptor that was closed when the process started) leaves as OutputError."""

    def __init__(self, stream, fd):
        self._stream = stream
        self._fd = fd

    def write(self, text):
        try:
            if self._stream is None:
                raise _closed()
            return self._stream.write(text)
        except OSError as error:
            raise OutputError(self._fd, error) from None

    def flush(self):
        try:
            if self._stream is not None:
                self._stream.flush()
        except OSError as error:
            raise OutputError(self._fd, error) from None

    def fileno(self):
        if self._stream is None:
            raise _closed()
        return self._stream.fileno()

    def __getattr__(self, name):
        if self._stream is None:
            raise AttributeError(name)
        return getattr(self._stream, name)


def _closed():
    import errno
    import os

    return OSError(errno.EBADF, os.strerror(errno.EBADF))


def _guard_standard_streams():
    # A descriptor of 0, 1 or 2 that was closed at start would be the number of the next file the
    # command opens, where a started program or a stray write to it would land: the null device
    # holds it. Writing to an output that was closed is a write error, as it is for any program.
    import os

    originals = (sys.stdout, sys.stderr)
    for fd, stream in enumerate((sys.stdin, sys.stdout, sys.stderr)):
        if stream is None:
            try:
                null = os.open(os.devnull, os.O_RDWR)
                if null != fd:
                    os.dup2(null, fd)
                    os.close(null)
            except OSError:
                pass
    sys.stdout = _Output(originals[0], 1)
    sys.stderr = _Output(originals[1], 2)
    return originals


def _report(error):
    # One line on the other stream, in the tool's own error form, unless the reader has gone:
    # a pipe's reader that stopped early wants nothing more.
    if isinstance(error.error, BrokenPipeError):
        return
    other = sys.stderr if error.fd == 1 else sys.stdout
    saved = sys.stdout
    sys.stdout = other
    try:
        from orvex.__internal.utils import log

        log.error("couldn't write to {}: {}".format(_NAMES[error.fd], error.error.strerror or error.error))
    except (Exception, OutputError):  # noqa: BLE001 - neither output can tell it: the status does
        pass
    finally:
        sys.stdout = saved


def _say_nothing_more():
    # Work that the end interrupted (a job's task holding the same error) would be reported by
    # the event loop's log as the objects go: the command has said why it ended.
    logging = sys.modules.get("logging")
    if logging is not None:
        logging.disable(logging.CRITICAL)


def _release_standard_streams(originals):
    # The interpreter flushes the streams once more as it ends, and a failure then would be
    # reported after the tool's own end: an output that cannot be written gets the null device,
    # where what is left in its buffer goes.
    import os

    for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
        try:
            stream.flush()
        except OutputError:
            try:
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, fd)
                os.close(null)
            except OSError:
                pass
    sys.stdout, sys.stderr = originals
