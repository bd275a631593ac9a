"""Errors of the computer-vision media."""


class BadVideoFilename(Exception):
    pass


class VideoLoadError(Exception):
    """A video file that cannot be opened or read."""


class ImageDownloadError(Exception):
    """An image URL that could not be downloaded."""
