"""Errors of algorithm images and containers."""


class DockerImageNotFound(Exception):
    pass


class DockerContainerNotFound(Exception):
    pass
