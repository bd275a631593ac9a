"""Entry of the `orvex` console command: loading `orvex.__main__` runs the console tool."""
import sys

# What a shell reports for a program that wrote into a closed pipe: 128 + SIGPIPE.
BROKEN_PIPE_STATUS = 128 + 13


def run():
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


def _end_quietly():
    # The reader is gone: nothing more can be shown. Whatever is left in the buffer goes to
    # the null device, so the interpreter's last flush has nothing to complain about.
    import os

    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass
    sys.exit(BROKEN_PIPE_STATUS)
