"""The platform's datasets, for the emulator: each dataset's files served by nginx from a
folder, a manifest per published version, and the manifest task that hands out its address.

    with DatasetHost(platform, folder) as host:
        host.load("signs", generated_folder)     # or host.put("signs", "train/images/a.jpg", b"...")
        host.publish("signs")                    # the next manifest request gets this version
        ...                                      # pull
        host.put("signs", "train/images/a.jpg", b"new")   # a new etag
        host.remove("signs", "train/labels/a.json")
        host.publish("signs")

The manifest task of a published version completes at its first poll (one 5 s wait of the
client) unless `polls` says otherwise.
"""
import json
import os
import threading
import urllib.parse

from tests.peers.datasets import CLASSES
from tests.peers.nginx import Nginx


class DatasetHost:
    def __init__(self, platform, root):
        self.platform = platform
        self.root = os.path.abspath(root)
        self.nginx = Nginx(self.root)
        self._lock = threading.Lock()
        self._datasets = {}  # name -> {"files": {key: etag}, "version": int, "classes": [...]}

    def start(self):
        os.makedirs(self.root, exist_ok=True)
        self.nginx.start()
        return self

    def stop(self):
        self.nginx.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return self.nginx.url

    def _dataset(self, name):
        return self._datasets.setdefault(name, {"files": {}, "version": 0, "classes": list(CLASSES), "edits": 0})

    def file_path(self, name, key):
        return os.path.join(self.root, "datasets", name, "files", *key.split("/"))

    def put(self, name, key, content):
        """Adds or replaces one file; its etag changes."""
        path = self.file_path(name, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        with self._lock:
            dataset = self._dataset(name)
            dataset["edits"] += 1
            dataset["files"][key] = "{}-{}".format(key, dataset["edits"])

    def remove(self, name, key):
        with self._lock:
            del self._dataset(name)["files"][key]
        os.remove(self.file_path(name, key))

    def load(self, name, folder):
        """Takes every file below `folder` (but its manifest.json) as the dataset's files, and its
        manifest's classes when it has one."""
        manifest = os.path.join(folder, "manifest.json")
        if os.path.exists(manifest):
            with open(manifest, encoding="utf-8") as f:
                classes = json.load(f).get("classes")
            if classes is not None:
                with self._lock:
                    self._dataset(name)["classes"] = classes
        for base, _, names in os.walk(folder):
            for file_name in sorted(names):
                path = os.path.join(base, file_name)
                key = os.path.relpath(path, folder).replace(os.sep, "/")
                if key == "manifest.json":
                    continue
                with open(path, "rb") as f:
                    self.put(name, key, f.read())

    def manifest(self, name):
        with self._lock:
            dataset = self._dataset(name)
            files = {key: {"url": "{}/datasets/{}/files/{}".format(self.url, urllib.parse.quote(name),
                                                                  urllib.parse.quote(key)),
                           "etag": etag}
                     for key, etag in dataset["files"].items()}
            return {"classes": dataset["classes"], "files": files}

    def publish(self, name, manifest=None, polls=None):
        """Writes the manifest (the dataset's current one unless given) and queues the platform
        task whose result is its address; returns the address."""
        manifest = self.manifest(name) if manifest is None else manifest
        with self._lock:
            dataset = self._dataset(name)
            dataset["version"] += 1
            relative = "datasets/{}/manifest-{}.json".format(name, dataset["version"])
        path = os.path.join(self.root, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        address = "{}/{}".format(self.url, urllib.parse.quote(relative))
        if polls is None:
            polls = [{"state": "SUCCESS", "result": address, "progress": {"percent": 100}, "complete": True}]
        self.platform.manifest_task(*polls)
        return address
