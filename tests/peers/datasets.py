"""Generated datasets laid out like a pulled copy: split folders with images and label files,
and a manifest that lists them. Used for the sample dataset in examples/, the tests and the
benchmarks.

    make_dataset(folder, images=6, width=320, height=240, boxes=3, seed=1)
"""
import json
import os
import random

import cv2
import numpy as np

CLASSES = [
    {"id": 10, "name": "sign", "color": "#ff0000", "is_superclass": True},
    {"id": 11, "name": "speed limit", "color": "#00ff00", "is_superclass": False},
    {"id": 12, "name": "street name", "color": "#0000ff", "is_superclass": False},
    {"id": 13, "name": "plate", "color": [255, 200, 0], "is_superclass": False},
]
WORDS = ["STOP", "30", "Main St", "Rue de l'Été", "AB 123", "exit 12", "Ölweg", "zone", "B7", "No parking"]
SPLITS = ["train", "valid", "test"]


def _image(rng, width, height, boxes, noise):
    """A plain or textured background with each box filled and its text written inside."""
    image = np.zeros((height, width, 3), np.uint8)
    image[:] = (rng.randrange(40, 200), rng.randrange(40, 200), rng.randrange(40, 200))
    if noise:
        grain = np.frombuffer(rng.randbytes(width * height * 3), np.uint8).reshape(height, width, 3) // 4
        image = cv2.add(image, grain)
    for box in boxes:
        x, y, w, h = (int(box[k]) for k in ("x", "y", "width", "height"))
        cv2.rectangle(image, (x, y), (x + w, y + h), (255, 255, 255), -1)
        if box.get("text"):
            ascii_text = box["text"].encode("ascii", "replace").decode()
            cv2.putText(image, ascii_text, (x + 2, y + h - 4), cv2.FONT_HERSHEY_SIMPLEX, h / 40, (0, 0, 0), 1)
    return image


def _boxes(rng, width, height, count, with_text):
    boxes = []
    for i in range(count):
        w, h = rng.randrange(width // 8, width // 3), rng.randrange(height // 12, height // 5)
        box = {"class_id": rng.choice([11, 12, 13]), "x": rng.randrange(0, width - w), "y": rng.randrange(0, height - h),
               "width": w, "height": h}
        if i % 3 == 2:  # some coordinates arrive as reals
            box["x"] += 0.5
            box["width"] -= 0.25
        if with_text and i % 4 != 3:  # every fourth box carries no text
            box["text"] = rng.choice(WORDS)
        boxes.append(box)
    return boxes


def make_dataset(folder, images=6, width=320, height=240, boxes=3, seed=1, base_url="http://files.invalid",
                 formats=(".jpg", ".png"), noise=True, first=0):
    """Writes the dataset below `folder` and returns its manifest (also written as manifest.json).
    Image i (numbered from `first`) goes to split i % 3; every third image has no label file."""
    rng = random.Random(seed)
    files = {}
    for i in range(first, first + images):
        split = SPLITS[i % 3]
        stem = "img_{:05d}".format(i)
        extension = formats[i % len(formats)]
        image_key = "{}/images/{}{}".format(split, stem, extension)
        box_list = _boxes(rng, width, height, boxes, with_text=True)
        path = os.path.join(folder, *image_key.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        params = [cv2.IMWRITE_JPEG_QUALITY, 90] if extension == ".jpg" else [cv2.IMWRITE_PNG_COMPRESSION, 1]
        cv2.imwrite(path, _image(rng, width, height, box_list, noise), params)
        files[image_key] = {"url": base_url + "/" + image_key, "etag": "e{}-1".format(i)}
        if i % 3 != 2 or i < 3:
            label_key = "{}/labels/{}.json".format(split, stem)
            label_path = os.path.join(folder, *label_key.split("/"))
            os.makedirs(os.path.dirname(label_path), exist_ok=True)
            with open(label_path, "w", encoding="utf-8") as f:
                json.dump(box_list, f, ensure_ascii=False)
            files[label_key] = {"url": base_url + "/" + label_key, "etag": "l{}-1".format(i)}
    for split in SPLITS:
        os.makedirs(os.path.join(folder, split, "images"), exist_ok=True)
    manifest = {"classes": CLASSES, "files": files}
    with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
    return manifest


if __name__ == "__main__":
    import sys

    make_dataset(sys.argv[1], width=240, height=160, noise=False)
