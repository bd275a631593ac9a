"""Errors of the platform API, each carrying the server's message."""


class APIError(Exception):
    """An error reply of the platform API."""


class BadRequest(APIError):
    pass


class Unauthorized(APIError):
    pass


class Forbidden(APIError):
    pass


class NotFound(APIError):
    pass


class UnkownServerError(APIError):
    pass
