"""A small deterministic object-detection algorithm with the interface a deployed algorithm offers.

It finds bright regions: pixels whose brightest channel reaches ``threshold`` (200 unless set),
grouped into boxes by the runs of bright columns and, within each, of bright rows. Its training
reports one metrics record per epoch through the logger given by ``set_logger``.

Behaviour the tests steer through the ordinary calls:
- ``set_version``: versions "default", "v1" and "v2" exist; any other is refused.
- ``load_weights``: weights whose name starts with "missing" are refused.
- ``to_gpu``: refused (the sample has no GPU) unless the configuration sets ``gpu`` true.
- ``set``: ``threshold`` (0-255), ``delay`` (seconds slept per detection), ``gpu``, ``numpy``
  (numbers of detections and metrics as numpy scalars, as many detectors give them), ``label``
  (the label of every box, "bright" unless set; backslash escapes in it are decoded, so that
  "\\udcff" gives a lone surrogate, which UTF-8 cannot encode); any other key is refused.
- ``train``: ``hyperparameters`` ``epochs`` (3), ``fail_at`` (an epoch that fails), ``delay``
  (seconds between epochs).
"""
import time

import numpy as np

VERSIONS = ("default", "v1", "v2")
SETTINGS = ("threshold", "delay", "gpu", "numpy", "label")


def _runs(flags):
    """(start, end) of every run of true values, end exclusive."""
    flags = np.concatenate(([False], flags, [False]))
    changes = np.flatnonzero(flags[1:] != flags[:-1])
    return list(zip(changes[0::2], changes[1::2]))


def bright_regions(image, threshold=200, step=2):
    """Boxes around the bright regions of a BGR (or grey) uint8 image."""
    image = np.asarray(image)
    sample = image[::step, ::step]
    mask = sample.max(axis=2) >= threshold if sample.ndim == 3 else sample >= threshold
    boxes = []
    for x0, x1 in _runs(mask.any(axis=0)):
        band = mask[:, x0:x1]
        for y0, y1 in _runs(band.any(axis=1)):
            area = band[y0:y1]
            boxes.append({
                "label": "bright",
                "confidence": round(float(area.mean()), 3),
                "x": int(x0 * step),
                "y": int(y0 * step),
                "width": int((x1 - x0) * step),
                "height": int((y1 - y0) * step),
            })
    return boxes


def as_numpy(record):
    """The record with its numbers as numpy scalars: float32 and int64."""
    return {key: np.float32(value) if isinstance(value, float) else np.int64(value) if isinstance(value, int)
            else value for key, value in record.items()}


class SampleDetector:
    def __init__(self):
        self.logger = None
        self.generation = 0
        self.reset()

    def reset(self):
        self.generation += 1  # a training under way ends after its current epoch
        self.version = "default"
        self.weights = None
        self.device = None
        self.config = {"threshold": 200, "delay": 0.0, "gpu": False, "numpy": False, "label": "bright"}

    def set_logger(self, logger):
        self.logger = logger

    def set_version(self, version):
        if version not in VERSIONS:
            raise ValueError(f"version {version} not found")
        self.version = version

    def load_weights(self, weights, device="cpu"):
        if str(weights).startswith("missing"):
            raise FileNotFoundError(f"weights {weights} not found")
        self.weights = weights
        self.device = device

    def to_cpu(self):
        self.device = "cpu"

    def to_gpu(self):
        if not self.config["gpu"]:
            raise RuntimeError("no gpu in this container")
        self.device = "cuda"

    def unload(self):
        self.weights = None
        self.device = None

    def set(self, inference_config):
        for key in inference_config:
            if key not in SETTINGS:
                raise ValueError(f"unknown parameter {key}")
        self.config.update(inference_config)

    def detect(self, image):
        if image is None:
            raise ValueError("no image")
        delay = float(self.config["delay"])
        if delay:
            time.sleep(delay)
        boxes = bright_regions(image, int(self.config["threshold"]))
        label = str(self.config["label"]).encode("latin-1", "backslashreplace").decode("unicode_escape")
        for box in boxes:
            box["label"] = label
        return [as_numpy(box) for box in boxes] if self.config["numpy"] else boxes

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        epochs = int(hyperparameters.get("epochs", 3))
        fail_at = hyperparameters.get("fail_at")
        delay = float(hyperparameters.get("delay", 0.0))
        generation = self.generation
        for epoch in range(1, epochs + 1):
            if delay:
                time.sleep(delay)
            if generation != self.generation:
                return
            if fail_at == epoch:
                raise RuntimeError(f"training failed at epoch {epoch}")
            metrics = {"epoch": epoch, "loss": round(1.0 / epoch, 4), "experiment": experiment}
            self.logger.new_metrics(as_numpy(metrics) if self.config["numpy"] else metrics)
