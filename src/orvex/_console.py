"""Entry of the `orvex` console command: loading `orvex.__main__` runs the console tool."""
import sys

# What a shell reports for a program that wrote into a closed pipe: 128 + SIGPIPE.
BROKEN_PIPE_STATUS = 128 + 13


def run():
    _bind_extensions_lazily()
    _replace_what_the_output_cannot_hold()
    try:
        try:
            import orvex.__main__  # noqa: F401
        except KeyboardInterrupt:
            sys.stdout.write("\n")
            sys.exit(130)
        finally:
            # Output still buffered meets a closed pipe here, not in the interpreter's shutdown.
            sys.stdout.flush()
    except BrokenPipeError:
        _end_quietly()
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


def _end_quietly():
    # The reader is gone: nothing more can be shown. Whatever is left in the buffer goes to
    # the null device, so the interpreter's last flush has nothing to complain about; so does
    # the error output when the reader that went was its own.
    import os
    import select

    try:
        null = os.open(os.devnull, os.O_WRONLY)
        for stream in (sys.stdout, sys.stderr):
            try:
                fd = stream.fileno()
                if stream is sys.stderr:
                    poll = select.poll()
                    poll.register(fd, select.POLLOUT)
                    if not any(events & select.POLLERR for _, events in poll.poll(0)):
                        continue
                os.dup2(null, fd)
            except (OSError, ValueError, AttributeError):
                pass
    except OSError:
        pass
    sys.exit(BROKEN_PIPE_STATUS)
