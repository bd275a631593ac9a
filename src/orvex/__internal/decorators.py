"""Decorators of the console commands."""
import sys


def _wraps(wrapper, func):
    # functools.wraps without importing functools, which costs the console tool's start-up
    # several milliseconds (it pulls in collections).
    for name in ("__module__", "__name__", "__qualname__", "__doc__"):
        try:
            setattr(wrapper, name, getattr(func, name))
        except AttributeError:
            pass
    wrapper.__wrapped__ = func
    return wrapper


def log_exceptions(spacing=0):
    """Turns an error that leaves a command into one error line and exit status 1.

    ``spacing`` is the number of line ends written before the error line.
    """

    def decorate(func):
        def wrapper(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception as error:  # noqa: BLE001 - every failure becomes one line
                from orvex.__internal.utils import log

                message = str(error) or type(error).__name__
                log.error(message, start="\n" * spacing)
                sys.exit(1)

        return _wraps(wrapper, func)

    return decorate


def setup_completed(func):
    """Refuses the command until `orvex setup` has run."""

    def wrapper(*args, **kwargs):
        from orvex.__internal.utils import asserts

        asserts.setup_completed()
        return func(*args, **kwargs)

    return _wraps(wrapper, func)
