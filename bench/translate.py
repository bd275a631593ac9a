"""Dataset translation: 2,000 images of 640x480 (JPEG and PNG), 8 boxes each, most with text.

Each round, every translation in a process of its own:

- YOLO darknet: orvex's DatasetTranslator; the same algorithm in plain Python (PIL for the image
  size, shutil copies); `cp -r` of the dataset (the floor: the images must be copied);
- PaddleOCR: orvex's DatasetTranslator; the same algorithm in plain Python with cv2 (imread,
  array slices, imwrite);
- orvex's PaddleOCR output of every round is compared byte for byte with the first round's.

Prints each round's seconds and ratios, then the medians. Targets: darknet within 1.2x of
`cp -r`; PaddleOCR at least 0.7 x cores times faster than the Python translation.

    .venv/bin/python bench/translate.py [--rounds N] [--images N]
"""
import argparse
import asyncio
import hashlib
import json
import multiprocessing
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

ENGLISH = list("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ ")


def python_darknet(source, target):
    from PIL import Image

    with open(os.path.join(source, "manifest.json")) as f:
        manifest = json.load(f)
    class_map, counter = {}, 0
    for entry in manifest["classes"]:
        if entry["is_superclass"]:
            continue
        class_map[entry["id"]] = counter
        counter += 1
    for split in ("train", "test", "valid"):
        os.makedirs(os.path.join(target, split), exist_ok=True)
        images = os.path.join(source, split, "images")
        shutil.copytree(images, os.path.join(target, split, "images"))
        labels = os.path.join(target, split, "labels")
        os.makedirs(labels, exist_ok=True)
        for name in os.listdir(images):
            stem = os.path.splitext(name)[0]
            label = os.path.join(source, split, "labels", stem + ".json")
            if not os.path.isfile(label):
                continue
            with open(label) as f:
                boxes = json.load(f)
            with Image.open(os.path.join(images, name)) as image:
                width, height = image.size
            lines = ["{} {} {} {} {}".format(class_map[b["class_id"]], (b["x"] + b["width"] / 2) / width,
                                             (b["y"] + b["height"] / 2) / height, b["width"] / width,
                                             b["height"] / height) for b in boxes]
            if lines:
                with open(os.path.join(labels, stem + ".txt"), "w") as f:
                    f.write("\n".join(lines))


def python_paddleocr(source, target):
    import cv2

    for split in ("train", "eval"):
        os.makedirs(os.path.join(target, split), exist_ok=True)
    examples = {}
    for path in list(pathlib.Path(source).rglob("*")):
        if not path.is_file():
            continue
        stem, extension = os.path.splitext(path.name)
        if extension == ".json":
            if stem != "classes":
                examples.setdefault(stem, {})["label"] = str(path)
        else:
            examples.setdefault(stem, {}).update(image=str(path), extension=extension,
                                                 split="train" if "train/" in str(path) else "eval")
    dictionary = list(ENGLISH)
    files = {split: open(os.path.join(target, split, "labels.txt"), "w") for split in ("train", "eval")}
    for stem, example in examples.items():
        if "label" not in example or "image" not in example:
            continue
        with open(example["label"]) as f:
            boxes = json.load(f)
        image, number = None, 1
        for box in boxes:
            if "text" in box and len(box["text"]) > 0:
                if image is None:
                    image = cv2.imread(example["image"])
                x, y, w, h = (int(box[k]) for k in ("x", "y", "width", "height"))
                crop = image[max(y, 0):max(y + h, 0), max(x, 0):max(x + w, 0)]
                name = "{}-{}{}".format(stem, number, example["extension"])
                for c in box["text"]:
                    if c not in dictionary:
                        dictionary.append(c)
                cv2.imwrite(os.path.join(target, example["split"], name), crop)
                files[example["split"]].write(name + "\t " + box["text"] + "\n")
                number += 1
    with open(os.path.join(target, "dictionary.txt"), "w") as f:
        for c in dictionary:
            f.write(c + "\n")
    for f in files.values():
        f.close()


def orvex_translate(source, target, format_):
    from orvex.__internal.controllers.dataset import setup

    asyncio.set_event_loop(asyncio.new_event_loop())
    translator = setup.DatasetTranslator(
        args=types.SimpleNamespace(input=source, output=target, format=format_), from_cli=True)
    asyncio.get_event_loop().run_until_complete(translator.translate())
    if translator.translating:
        raise SystemExit("the translation failed")


def child(kind, source, target):
    started = time.perf_counter()
    if kind == "orvex-darknet":
        orvex_translate(source, target, "yolo_darknet")
    elif kind == "orvex-paddleocr":
        orvex_translate(source, target, "paddleocr")
    elif kind == "python-darknet":
        python_darknet(source, target)
    else:
        python_paddleocr(source, target)
    print(json.dumps({"seconds": time.perf_counter() - started}))


def timed(kind, source, target, log):
    if kind == "cp":
        started = time.perf_counter()
        subprocess.run(["cp", "-r", source, target], check=True)
        return time.perf_counter() - started
    with open(log, "w") as err:
        result = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, "--source", source,
                                 "--target", target], stdout=subprocess.PIPE, stderr=err, text=True)
    if result.returncode != 0:
        raise SystemExit("{} failed; see {}".format(kind, log))
    return json.loads(result.stdout.strip().splitlines()[-1])["seconds"]


def digest(folder):
    sums = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_file():
            sums[str(path.relative_to(folder))] = hashlib.sha256(path.read_bytes()).hexdigest()
    return sums


def generate(args):
    from tests.peers.datasets import make_dataset  # numpy and cv2: never in a measured child

    folder, first, count = args
    make_dataset(folder, images=count, width=640, height=480, boxes=8, seed=first + 1, first=first)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--images", type=int, default=2000)
    parser.add_argument("--child")
    parser.add_argument("--source")
    parser.add_argument("--target")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.source, args.target)
        return

    cores = os.cpu_count()
    work = tempfile.mkdtemp(prefix="orvex-bench-translate-")
    try:
        source = os.path.join(work, "dataset")
        chunk = (args.images + 15) // 16
        with multiprocessing.Pool() as pool:
            pool.map(generate, [(source, first, min(chunk, args.images - first))
                                for first in range(0, args.images, chunk)])
        generate((os.path.join(work, "classes-only"), 0, 0))  # the manifest: classes, no files
        shutil.copy(os.path.join(work, "classes-only", "manifest.json"), os.path.join(source, "manifest.json"))
        size = sum(os.path.getsize(os.path.join(b, n)) for b, _, ns in os.walk(source) for n in ns) / 2**20
        print("translate: {} images of 640x480 ({:.0f} MB), 8 boxes each, {} cores, {} rounds".format(
            args.images, size, cores, args.rounds), flush=True)
        log = os.path.join(work, "child.log")
        first_output = None
        rounds = []
        for number in range(1, args.rounds + 1):
            result = {}
            for kind in ("cp", "orvex-darknet", "python-darknet", "orvex-paddleocr", "python-paddleocr"):
                target = os.path.join(work, kind)
                result[kind] = timed(kind, source, target, log)
                if kind == "orvex-paddleocr":
                    output = digest(target)
                    if first_output is None:
                        first_output = output
                    elif output != first_output:
                        raise SystemExit("orvex's PaddleOCR output differs between rounds")
                shutil.rmtree(target)
            result["darknet/cp"] = result["orvex-darknet"] / result["cp"]
            result["paddle speed-up"] = result["python-paddleocr"] / result["orvex-paddleocr"]
            rounds.append(result)
            print("  round {}: cp -r {:.2f} s, darknet orvex {:.2f} s, python {:.2f} s ({:.2f}x cp -r)   "
                  "paddleocr orvex {:.2f} s, python {:.2f} s ({:.2f}x faster)".format(
                      number, result["cp"], result["orvex-darknet"], result["python-darknet"], result["darknet/cp"],
                      result["orvex-paddleocr"], result["python-paddleocr"], result["paddle speed-up"]), flush=True)

        def median(key):
            return statistics.median(r[key] for r in rounds)

        print("  median of {} rounds:".format(len(rounds)))
        for key in ("cp", "orvex-darknet", "python-darknet", "orvex-paddleocr", "python-paddleocr"):
            print("  {:17s} {:7.2f} s".format(key, median(key)))
        print("  darknet orvex / cp -r:       {:.2f}x (target <= 1.2)".format(median("darknet/cp")))
        print("  darknet python / orvex:      {:.2f}x".format(median("python-darknet") / median("orvex-darknet")))
        print("  paddleocr python / orvex:    {:.2f}x (target >= 0.7 x {} cores = {:.1f})".format(
            median("paddle speed-up"), cores, 0.7 * cores))
        print("  paddleocr output identical across rounds: yes")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
