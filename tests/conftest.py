pytest_plugins = ["tests.peers.fixtures", "tests.peers.docker_engine"]
