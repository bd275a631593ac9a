"""Entry of the `orvex` console command: loading `orvex.__main__` runs the console tool."""


def run():
    import orvex.__main__  # noqa: F401
