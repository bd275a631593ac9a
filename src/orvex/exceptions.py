"""Errors of the object-detection client library's operations, each with one message."""


class AlgorithmVersionNotFound(Exception):
    pass


class AlgorithmWeightsLoadError(Exception):
    pass


class AlgorithmToCPUError(Exception):
    pass


class AlgorithmToGPUError(Exception):
    pass


class AlgorithmUnloadError(Exception):
    pass


class AlgorithmConfigError(Exception):
    pass


class BadAlgorithmInput(Exception):
    pass


class TrainingError(Exception):
    pass


class AlgorithmConnectionError(ConnectionError):
    """The algorithm server could not be reached or dropped the request."""
