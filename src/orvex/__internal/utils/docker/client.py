"""The Docker Engine API client (Docker SDK for Python), for the engine DOCKER_HOST names or the
local one."""


class ContainerEngineNotRunning(Exception):
    pass


NOT_RUNNING = (
    "the container engine is not running (or this user may not use it): start it with "
    "`sudo systemctl start docker`, or point DOCKER_HOST at a running engine"
)


def get():
    import docker

    try:
        return docker.from_env()
    except docker.errors.DockerException:
        raise ContainerEngineNotRunning(NOT_RUNNING) from None
