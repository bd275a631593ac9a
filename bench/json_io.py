"""Writing and reading a 20 MB dataset manifest: the file operations against Python's json module
and, for reading, against orjson (the fastest reader Python users reach for).

Every round runs each case in a child process of its own (so its peak resident memory can be
told apart), the cases in a rotating order; every child imports all the implementations
first, so they start from the same base, and reports the best of a few runs. Prints each
round's times and ratios, then the median of every figure over the rounds (peak memory: the
highest). Targets: writing at least 5x `json.dump(indent=4)`, reading at least 1.2x orjson's
`loads` of the same file (and faster than json's), peak memory no higher than json's.

    .venv/bin/python bench/json_io.py [--rounds N]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_BYTES = 20 * 1024 * 1024
RUNS = 3
CASES = ("write-orvex", "write-json", "read-orvex", "read-json", "read-orjson")
WRITE_TARGET = 5.0
READ_TARGET = 1.2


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
    import orjson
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
    elif case == "read-orvex":
        def run():
            return ops.get_json_data_from_file(path)
    elif case == "read-orjson":
        def run():
            with open(path, "rb") as f:
                return orjson.loads(f.read())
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


def verdict(met):
    return "met" if met else "MISSED"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    files = files_for_target()
    rounds = []
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "ours.json")
        theirs_path = os.path.join(folder, "theirs.json")
        # The file every reader reads: json's own text.
        measure("write-json", theirs_path, files)
        size_mb = os.path.getsize(theirs_path) / (1024 * 1024)
        print(f"manifest: {files} file records, {size_mb:.1f} MB, {args.rounds} rounds, best of {RUNS} runs each",
              flush=True)
        identical = True
        for number in range(args.rounds):
            shift = number % len(CASES)
            result = {}
            for case in CASES[shift:] + CASES[:shift]:
                path = ours_path if case == "write-orvex" else theirs_path
                result[case] = measure(case, path, files)
            with open(ours_path, "rb") as a, open(theirs_path, "rb") as b:
                identical = identical and a.read() == b.read()
            rounds.append(result)
            seconds = {case: result[case]["seconds"] for case in CASES}
            print("  round {}: {}   write/json {:.2f}x   read/json {:.2f}x   read/orjson {:.2f}x".format(
                number + 1, "  ".join(f"{case} {seconds[case]:.3f} s" for case in CASES),
                seconds["write-json"] / seconds["write-orvex"], seconds["read-json"] / seconds["read-orvex"],
                seconds["read-orjson"] / seconds["read-orvex"]), flush=True)

    def median(values):
        return statistics.median(list(values))

    def ratio(theirs, ours):
        return median(r[theirs]["seconds"] / r[ours]["seconds"] for r in rounds)

    def peak(case):
        return max(r[case]["peak_mb"] for r in rounds)

    def base(case):
        return min(r[case]["base_mb"] for r in rounds)

    print(f"written byte-identical to json's text: {identical}")
    print(f"median of {len(rounds)} rounds (peak memory: the highest):")
    for case in CASES:
        print(f"  {case:12s} {median(r[case]['seconds'] for r in rounds):.3f} s   "
              f"peak memory {peak(case):6.1f} MB (base {base(case):.1f})")
    write, read_json, read_orjson = ratio("write-json", "write-orvex"), ratio("read-json", "read-orvex"), \
        ratio("read-orjson", "read-orvex")
    print(f"write: orvex / json.dump(indent=4) {write:.2f}x (target >= {WRITE_TARGET:g}x: "
          f"{verdict(write >= WRITE_TARGET)})")
    print(f"read:  orvex / orjson.loads {read_orjson:.2f}x (target >= {READ_TARGET:g}x: "
          f"{verdict(read_orjson >= READ_TARGET)})")
    print(f"       orvex / json.load {read_json:.2f}x (target >= 1x: {verdict(read_json >= 1)})")
    # Peak resident memory moves by a few hundred KB from run to run (allocator, page faults of
    # the file cache), so equal means within 1 %.
    for op in ("write", "read"):
        memory = peak(f"{op}-orvex") / peak(f"{op}-json")
        print(f"{op:5s} peak memory: orvex / json {memory:.3f} (target <= 1: {verdict(memory <= 1.01)})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
