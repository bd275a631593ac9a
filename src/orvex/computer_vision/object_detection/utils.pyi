"""Media of the object-detection client library, the crop of a labelled box, and the task
worker's event logger."""
from os import PathLike
from typing import Any, Mapping, Optional, Protocol, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

Frame = npt.NDArray[np.uint8]
"""An image as OpenCV-Python keeps it: height x width x 3, BGR, 8 bits."""

Detection = Mapping[str, Any]
"""One detected object: "x", "y", "width", "height" in pixels, optionally "label" and "confidence"."""

StrPath = Union[str, PathLike[str]]

class Image:
    """An image file the served algorithm reads from its media folder (``path`` relative to it)."""

    path: str
    def __init__(self, path: str) -> None: ...

class URLImage:
    """An image downloaded from ``url`` into ``path`` (by default the URL's file name)."""

    path: str
    @property
    def url(self) -> str: ...
    def __init__(self, url: str, path: Optional[StrPath] = None) -> None: ...

class DrawingThread:
    def is_alive(self) -> bool: ...

class Video:
    """A video file, read here frame by frame and by the served algorithm under the same ``path``."""

    def __init__(self, path: StrPath) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def frames_count(self) -> int: ...
    @property
    def fps(self) -> float: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def drawing_thread(self) -> DrawingThread: ...
    def process(self, detection: Any, alpha: float = 0.25,
                draw_detections: bool = False) -> Tuple[Frame, Any]:
        """The next frame with its detections drawn when asked, and the detections themselves."""
    def start(self, field_name: Any, subfield_name: Any, algorithm_name: Any, output: StrPath,
              show_progress: bool = False, alpha: float = 0.25) -> None:
        """Begins drawing into ``output`` (.avi, Motion JPEG) on the drawing thread."""
    def draw(self, detections: Optional[Sequence[Detection]]) -> None:
        """Draws one frame's detections on the next frame of the output."""
    def abort(self) -> None:
        """Stops the drawing now; the output stays playable up to the last drawn frame."""
    def close(self) -> None:
        """Draws what is queued, then closes the output and the video."""

class Label(Protocol):
    def __getitem__(self, key: str) -> Any: ...

def crop(image: Frame, label: Label) -> Frame:
    """The region of ``label``'s "x", "y", "width" and "height", clipped to the image."""

class Emitter(Protocol):
    """A socket.io server, client manager or write-only emitter; events without payload get None."""

    def emit(self, event: str, data: Any) -> Any: ...

class ObjectDetectionWebsocketLogger:
    """Reports of a deployed algorithm, sent as the client sessions' events through ``sio``."""

    def __init__(self, sio: Emitter) -> None: ...
    @property
    def sio(self) -> Emitter: ...
    def video_loaded(self) -> None: ...
    def detected(self, detections: Any) -> None: ...
    def video_ended(self) -> None: ...
    def error(self, text: str) -> None:
        """Sent as "error_ocurred"."""
    def finished_training(self) -> None: ...
    def new_metrics(self, metrics: Mapping[str, Any]) -> None:
        """One training metrics record, for the training session's sequence."""
