"""Writing and reading a 20 MB dataset manifest: the file operations against Python's json module.

Each case runs in a child process of its own so that its peak resident memory can be told
apart; every child imports both implementations first, so the two start from the same base.
Prints the time of the best of three runs, the peak memory of each case and the ratios.
Targets: writing at least 3x faster, reading no slower, peak memory no higher.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

TARGET_BYTES = 20 * 1024 * 1024
RUNS = 3


def manifest(files):
    """A manifest of the platform's shape: classes, then one record per dataset file."""
    return {
        "name": "street-scenes",
        "version": 3,
        "classes": [{"id": i, "name": f"class-{i}", "is_superclass": i % 7 == 0, "parent": None}
                    for i in range(80)],
        "files": {
            f"{('train', 'valid', 'test')[i % 3]}/images/{i:07d}.jpg": {
                "etag": f"{i * 2654435761 % (1 << 128):032x}",
                "size": 10_000 + i * 37 % 500_000,
                "width": 1280,
                "height": 720,
                "labelled": i % 5 != 0,
                "score": (i % 1000) / 997,
            }
            for i in range(files)
        },
    }


def files_for_target():
    sample = 2000
    size = len(json.dumps(manifest(sample), indent=4))
    return int(sample * TARGET_BYTES / size)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(case, path, files):
    from orvex.__internal.utils.io import operations as ops

    if case.startswith("write"):
        data = manifest(files)
        if case == "write-orvex":
            def run():
                ops.save_json_to_new_file(path, data)
        else:
            def run():
                with open(path, "w") as f:
                    json.dump(data, f, indent=4)
    else:
        if case == "read-orvex":
            def run():
                return ops.get_json_data_from_file(path)
        else:
            def run():
                with open(path) as f:
                    return json.load(f)
    base = peak_mb()
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        del result
    print(json.dumps({"seconds": best, "peak_mb": peak_mb(), "base_mb": base}))


def measure(case, path, files):
    out = subprocess.run([sys.executable, __file__, "child", case, path, str(files)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    files = files_for_target()
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "ours.json")
        theirs_path = os.path.join(folder, "theirs.json")
        results = {}
        results["write-orvex"] = measure("write-orvex", ours_path, files)
        results["write-json"] = measure("write-json", theirs_path, files)
        with open(ours_path, "rb") as a, open(theirs_path, "rb") as b:
            identical = a.read() == b.read()
        size_mb = os.path.getsize(ours_path) / (1024 * 1024)
        results["read-orvex"] = measure("read-orvex", theirs_path, files)
        results["read-json"] = measure("read-json", theirs_path, files)

    print(f"manifest: {files} file records, {size_mb:.1f} MB, written byte-identical: {identical}")
    for op, target in (("write", 3.0), ("read", 1.0)):
        ours, theirs = results[f"{op}-orvex"], results[f"{op}-json"]
        speed = theirs["seconds"] / ours["seconds"]
        memory = ours["peak_mb"] / theirs["peak_mb"]
        # Peak resident memory moves by a few hundred KB from run to run (allocator, page
        # faults of the file cache), so equal means within 1 %.
        memory_met = memory <= 1.01
        print(f"{op:5}: orvex {ours['seconds']:.3f} s, json {theirs['seconds']:.3f} s, "
              f"speed ratio {speed:.2f}x (target >= {target:.0f}x: {'met' if speed >= target else 'MISSED'})")
        print(f"       peak memory orvex {ours['peak_mb']:.1f} MB (base {ours['base_mb']:.1f}), "
              f"json {theirs['peak_mb']:.1f} MB (base {theirs['base_mb']:.1f}), "
              f"ratio {memory:.3f} (target <= 1: {'met' if memory_met else 'MISSED'})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
