"""Entry of the `orvex` console command: loading `orvex.__main__` runs the console tool."""
import sys


def run():
    try:
        import orvex.__main__  # noqa: F401
    except KeyboardInterrupt:
        sys.stdout.write("\n")
        sys.exit(130)
