import os

# `orvex setup` in the tests prepares scratch system folders only, never this host.
os.environ.setdefault("ORVEX_SKIP_HOST_SETUP", "1")

pytest_plugins = ["tests.peers.fixtures", "tests.peers.docker_engine", "tests.peers.platform_machines"]
