"""Base class of the object-detection algorithm clients: the algorithm's name and version."""


class ObjectDetectionAPI:
    def __init__(self, algorithm_name: str, version: str = "default") -> None:
        self.algorithm_name = algorithm_name
        self.version = version

    def set_version(self, version: str) -> None:
        self.version = version
