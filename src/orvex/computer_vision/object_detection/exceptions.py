"""Errors of object detection."""


class DetectionError(Exception):
    pass
