"""Dataset pulls: 10,000 files of 16-64 KiB from nginx on 127.0.0.1, 500 downloads in flight.

Each round, every pull in a process of its own (so each peak memory is its own):

- first pull into an empty copy: orvex's DatasetInstaller; the same pull written in Python
  (asyncio + aiohttp + aiofiles, one client per file, json.load of the manifest); and
  `curl --parallel --parallel-max 500` over the same files (the client-side floor, files only);
- second pull, after the platform changed 10% of the etags and removed 5% of the files: orvex
  and the Python pull, each on its own copy.

Both pulls start from the manifest address (the platform's manifest task is left out: it is a
fixed 5 s wait of the platform). Each orvex pull is paired with the same pull with fsync,
fdatasync, syncfs and sync_file_range made no-ops (an LD_PRELOAD shim built here with cc), run
right before or after it (the order alternates by round, so that a load that changes meanwhile
favours neither): the difference is what putting the pulled files, the manifest and the in-flux
record on disk costs. Prints each round's load average (other programs on the machine move
these figures), files per second and ratios, then the medians over the rounds and the highest
peak memory. Targets: first pull at least 5x the Python pull and at least 0.8x curl; second pull
at least 5x the Python pull; the first pull with its syncs at most 1.5x the time without them;
orvex under 250 MB.

The scale round (--scale N,...) pulls N files of 100 bytes through the real DatasetInstaller
from nginx on 127.0.0.1 (four workers: one would set the pace at this scale), each pull in a
process of its own: a first pull into an empty copy, an unchanged re-pull, and a re-pull after
the platform changed 10% of the files and removed 5% (counts checked exactly, the copy checked
against the platform's files). Each prints its seconds, files per second, peak memory and bytes
per manifest record (the pull's growth of resident memory over the interpreter with the package
loaded, per record; and the records' own bytes, from the native planner driver). Then the
guarantees of an interrupted pull: a first pull killed (SIGKILL) midway leaves only whole files
under their own names, and a copy whose manifest was cut short is pulled whole again with one
error line. Targets at 1,000,000 files: first pull at least 20,000 files/s; unchanged re-pull in
3 s or less; every pull at most 250 MB. The files are made in a scratch folder under /tmp
(about 4 KB of disk each, twice).

    .venv/bin/python bench/pull.py [--rounds N] [--files N] [--parallel N]
    .venv/bin/python bench/pull.py --scale 1000000
"""
import argparse
import asyncio
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))

from downloads import python_download, run_measured  # noqa: E402
from tests.peers.nginx import Nginx  # noqa: E402


# The dataset's classes, as the test datasets have them. Imported only where a manifest is made:
# that module loads OpenCV and numpy, which the pull's own process must not hold.
def classes():
    from tests.peers.datasets import CLASSES

    return CLASSES


JOB = {"project_id": 1, "dataset": "bench", "field_path_name": "object-detection", "subfield_path_name": "detection"}


class CountBar:
    def __init__(self, total):
        self.total, self.n = total, 0

    def update(self, count):
        self.n += count

    def close(self):
        pass


async def python_pull(manifest_url, dataset_path, parallel):
    """The pull's algorithm in plain Python, step by step as the installer does it."""
    import yaml

    os.makedirs(dataset_path, exist_ok=True)
    manifest_path = os.path.join(dataset_path, "manifest.json")
    old_files, old_manifest_path = {}, ""
    if os.path.isfile(manifest_path):
        old_manifest_path = os.path.join(dataset_path, "old_manifest.json")
        os.rename(manifest_path, old_manifest_path)
        with open(old_manifest_path) as f:
            old_files = json.load(f)["files"]
    await python_download(manifest_url, manifest_path, with_progress_bar=False, resume=False)
    with open(manifest_path) as f:
        manifest = json.load(f)
    classes = [{"name": c["name"], "color": c["color"]} for c in manifest["classes"] if not c["is_superclass"]]
    with open(os.path.join(dataset_path, "configuration.yaml"), "w") as f:
        yaml.safe_dump({"name": JOB["dataset"], "train": "train/images", "val": "valid/images",
                        "test": "test/images", "nc": len(classes), "classes": classes}, f)
    files = manifest["files"]
    bar = CountBar(len(files))
    counts = {"new": 0, "deleted": 0, "modified": 0}
    for key in old_files:
        path = os.path.join(dataset_path, *key.split("/"))
        if key not in files and os.path.isfile(path):
            os.remove(path)
            counts["deleted"] += 1
    in_flight = 0
    flag = asyncio.Event()
    flag.set()

    async def download_file(url, path):
        nonlocal in_flight
        try:
            await python_download(url, path, with_progress_bar=False, resume=False, retry=True, pbar=bar)
        finally:
            in_flight -= 1
            flag.set()

    loop = asyncio.get_running_loop()
    for key, record in files.items():
        segments = key.split("/")
        path = os.path.join(dataset_path, *segments)
        needs_download = True
        if key in old_files:
            if old_files[key]["etag"] == record["etag"]:
                needs_download = False
            elif os.path.isfile(path):
                os.remove(path)
                counts["modified"] += 1
        else:
            counts["new"] += 1
        os.makedirs(os.path.join(dataset_path, *segments[:-1]), exist_ok=True)
        if needs_download:
            if in_flight + 1 > parallel:
                flag.clear()
                await flag.wait()
            in_flight += 1
            loop.create_task(download_file(record["url"], path))
    while in_flight > 0:
        await asyncio.sleep(0.01)  # the installer polls once a second; a finer poll favours this side
    if old_manifest_path:
        os.remove(old_manifest_path)
    return counts


def own_memory_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def child(kind, manifest_url, home, parallel):
    """One timed pull inside this process; prints its seconds, counts and memory as JSON."""
    started = time.perf_counter()
    base_kib = None
    if kind == "orvex":
        os.environ["ORVEX_HOME"] = home
        from orvex.__internal.controllers.dataset import setup

        setup.dataset_connector = types.SimpleNamespace(get_dataset_manifest_url=lambda p, d: manifest_url)
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB), parallel_files_count=parallel)
        base_kib = own_memory_kib("VmRSS")
        started = time.perf_counter()
        loop.run_until_complete(installer.install())
        loop.run_until_complete(installer.task)
        counts = None
    else:
        counts = asyncio.run(python_pull(manifest_url, home, parallel))
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "counts": counts, "base_kib": base_kib, "peak_kib": own_memory_kib("VmHWM")}))


def orvex_copy(home):
    return os.path.join(home, JOB["field_path_name"], JOB["subfield_path_name"], "datasets", JOB["dataset"],
                        "formats", "default")


def check(copy, manifest, served):
    wrong = [key for key, record in manifest["files"].items()
             if os.path.getsize(os.path.join(copy, *key.split("/"))) !=
             os.path.getsize(os.path.join(served, record["url"].split("/", 3)[3]))]
    own = {"manifest.json", "configuration.yaml", ".pull.lock"}
    extra = sum(len([n for n in names if not (base == copy and n in own)]) for base, _, names in os.walk(copy)) - \
        len(manifest["files"])
    if wrong or extra:
        raise SystemExit("copy {} differs: {} wrong files, {} extra".format(copy, len(wrong), extra))


# The calls that put data on disk, returning at once: the baseline of the durability cost.
NO_SYNC_SOURCE = ("int fsync(int fd) { return 0; }\nint fdatasync(int fd) { return 0; }\nint syncfs(int fd) { return 0; }\n"
                  "int sync_file_range(int fd, long long offset, long long count, unsigned flags) { return 0; }\n")


def build_no_sync(work):
    source, library = os.path.join(work, "no_sync.c"), os.path.join(work, "no_sync.so")
    with open(source, "w") as f:
        f.write(NO_SYNC_SOURCE)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source], check=True)
    return library


def pull(kind, manifest_url, home, args, log, preload=None):
    command = [sys.executable, os.path.abspath(__file__), "--child", kind, "--manifest-url", manifest_url,
               "--home", home, "--parallel", str(args.parallel)]
    env = dict(os.environ, LD_PRELOAD=preload) if preload else None
    # What the runs before left unwritten is written now, untimed: the pull's syncfs pays for
    # its own files only.
    os.sync()
    with open(log, "w") as err:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, env=env)
        out = process.stdout.read().decode()
        _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("{} pull failed; see {}".format(kind, log))
    return json.loads(out.strip().splitlines()[-1])["seconds"], usage.ru_maxrss / 1024.0, time.perf_counter() - started


def curl_pull(manifest, folder, work, args):
    config = os.path.join(work, "curl.config")
    with open(config, "w") as f:
        for key, record in manifest["files"].items():
            f.write('url = "{}"\noutput = "{}"\n'.format(record["url"], os.path.join(folder, *key.split("/"))))
    command = ["curl", "--parallel", "--parallel-max", str(args.parallel), "--create-dirs", "--silent",
               "--show-error", "--no-progress-meter", "-K", config]
    os.sync()
    _, seconds, memory = run_measured(command)
    return seconds, memory


PLAN_DRIVER = os.path.join(ROOT, "build", "bench", "native", "manifest_plan")


def scale_keys(count):
    return ("{}/{}/img_{:07d}.{}".format(("train", "valid", "test")[i % 3], ("images", "labels")[i % 2], i,
                                         ("jpg", "json")[i % 2]) for i in range(count))


def scale_content(key, version):
    return "{} v{} ".format(key, version).ljust(100, "x").encode()


def write_scale_manifest(path, url, count, changed=frozenset(), removed=frozenset()):
    """The bench's manifest layout, written record by record (no dict of a million records)."""
    with open(path, "w") as f:
        f.write('{"classes": ' + json.dumps(classes()) + ', "files": {')
        first = True
        for i, key in enumerate(scale_keys(count)):
            if i in removed:
                continue
            version = 2 if i in changed else 1
            f.write('{}{}: {{"url": "{}/v{}/{}", "etag": "{}"}}'.format(
                "" if first else ", ", json.dumps(key), url, version, key, version))
            first = False
        f.write("}}")


def scale_pull(manifest_url, home, args, log):
    """A pull of the real installer in a process of its own: (seconds, peak MB, memory growth in
    bytes, counts from its summary, its output)."""
    command = [sys.executable, os.path.abspath(__file__), "--child", "orvex", "--manifest-url", manifest_url,
               "--home", home, "--parallel", str(args.parallel)]
    with open(log, "w") as err:
        process = subprocess.run(command, stdout=subprocess.PIPE, stderr=err)
    out = process.stdout.decode()
    if process.returncode != 0:
        raise SystemExit("the pull failed ({}); see {}".format(process.returncode, log))
    result = json.loads(out.strip().splitlines()[-1])
    counts = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[1] in ("new", "deleted", "modified") and parts[0].isdigit():
            counts[parts[1]] = int(parts[0])
    growth = (result["peak_kib"] - result["base_kib"]) * 1024
    return result["seconds"], result["peak_kib"] / 1024.0, growth, counts, out


def check_scale_copy(copy, count, changed, removed, sample):
    """Every listed file present with its content (all of them by size, `sample` of them by
    content), and nothing else but the manifest, the configuration and the pull's lock file."""
    listed = 0
    rng = random.Random(5)
    for i, key in enumerate(scale_keys(count)):
        if i in removed:
            continue
        listed += 1
        path = os.path.join(copy, *key.split("/"))
        if os.path.getsize(path) != 100:
            raise SystemExit("{} is {} bytes".format(path, os.path.getsize(path)))
        if rng.random() < sample / count:
            with open(path, "rb") as f:
                if f.read() != scale_content(key, 2 if i in changed else 1):
                    raise SystemExit("{} holds other content".format(path))
    own = {"manifest.json", "configuration.yaml", ".pull.lock"}
    present = sum(len([n for n in names if not (base == copy and n in own)]) for base, _, names in os.walk(copy))
    if present != listed:
        raise SystemExit("{} holds {} files instead of {}".format(copy, present, listed))


def whole_after_kill(copy, count):
    """Files under their own names after a kill: each one whole. Returns how many there are."""
    whole = 0
    for base, _, names in os.walk(copy):
        for name in names:
            if name.startswith(".") or name in ("configuration.yaml", "manifest.json"):
                continue
            key = os.path.relpath(os.path.join(base, name), copy)
            with open(os.path.join(base, name), "rb") as f:
                if f.read() != scale_content(key, 1):
                    raise SystemExit("{} is not whole after the kill".format(key))
            whole += 1
    return whole


def record_bytes(old, new, copy):
    """The records' own bytes per record, as the native planner driver reads them."""
    if not os.access(PLAN_DRIVER, os.X_OK):
        return None
    out = subprocess.run([PLAN_DRIVER, old, new, copy], stdout=subprocess.PIPE, check=True).stdout.decode()
    result = json.loads(out.strip().splitlines()[-1])
    shutil.rmtree(copy, ignore_errors=True)
    earlier = result["old_bytes"] / result["old_records"] if result["old_records"] else None
    return result["new_bytes"] / result["records"], earlier


def scale_round(sizes, args):
    work = tempfile.mkdtemp(prefix="orvex-bench-scale-")
    try:
        for count in sizes:
            started = time.perf_counter()
            rng = random.Random(11)
            changed = frozenset(rng.sample(range(count), count // 10))
            removed = frozenset(rng.sample(sorted(set(range(count)) - changed), count // 20))
            served = os.path.join(work, "served")
            made = set()
            for i, key in enumerate(scale_keys(count)):
                for version in (1, 2) if i in changed else (1,):
                    path = os.path.join(served, "v{}".format(version), *key.split("/"))
                    folder = os.path.dirname(path)
                    if folder not in made:
                        os.makedirs(folder, exist_ok=True)
                        made.add(folder)
                    with open(path, "wb") as f:
                        f.write(scale_content(key, version))
            # Four server processes: at this scale one nginx worker, not the client, would set the pace.
            with Nginx(served, workers=4) as server:
                first, second = os.path.join(served, "first.json"), os.path.join(served, "second.json")
                write_scale_manifest(first, server.url, count)
                write_scale_manifest(second, server.url, count, changed, removed)
                urls = {name: "{}/{}.json".format(server.url, name) for name in ("first", "second")}
                print("scale: {} files of 100 bytes, {} in flight, nginx on 127.0.0.1 (4 workers); manifests of {:.0f} MB and "
                      "{:.0f} MB; files made in {:.0f} s".format(
                          count, args.parallel, os.path.getsize(first) / 2**20, os.path.getsize(second) / 2**20,
                          time.perf_counter() - started), flush=True)
                home = os.path.join(work, "home")
                copy = orvex_copy(home)
                log = os.path.join(work, "pull.log")
                pulls = (("first pull", urls["first"], {"new": count, "deleted": 0, "modified": 0}),
                         ("unchanged re-pull", urls["first"], {"new": 0, "deleted": 0, "modified": 0}),
                         ("10% changed, 5% removed", urls["second"],
                          {"new": 0, "deleted": len(removed), "modified": len(changed)}))
                records = {"first pull": record_bytes("-", first, os.path.join(work, "plan")),
                           "re-pull": record_bytes(first, second, os.path.join(work, "plan"))}
                for name, url, expected in pulls:
                    seconds, peak, growth, counts, _ = scale_pull(url, home, args, log)
                    if counts != expected:
                        raise SystemExit("{}: counts {} instead of {}".format(name, counts, expected))
                    line = "  {:24s} {:6.2f} s  {:8.0f} files/s   peak memory {:6.1f} MB   bytes per record: {:5.0f}".format(
                        name, seconds, count / seconds, peak, growth / count)
                    own = records["first pull" if name == "first pull" else "re-pull"]
                    if own:
                        line += " (records: new {:.0f}{})".format(
                            own[0], "" if own[1] is None else ", earlier {:.0f}".format(own[1]))
                    print(line, flush=True)
                check_scale_copy(copy, count, changed, removed, sample=1000)
                print("  the copy holds every listed file whole (1000 sampled by content), nothing else", flush=True)

                shutil.rmtree(home)

                # A first pull killed (SIGKILL) midway: what is under its own name is whole.
                command = [sys.executable, os.path.abspath(__file__), "--child", "orvex", "--manifest-url",
                           urls["first"], "--home", home, "--parallel", str(args.parallel)]
                with open(log, "w") as err:
                    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=err)
                    time.sleep(max(2.0, count / 150000))
                    process.kill()
                    process.wait()
                whole = whole_after_kill(copy, count)
                print("  {:24s} {} files under their own names, each whole".format("killed first pull", whole),
                      flush=True)

                # Then its manifest cut short, as a kill during its write leaves it: the next pull
                # tells it in one line and fetches every file.
                with open(os.path.join(copy, "manifest.json"), "wb") as f:
                    with open(first, "rb") as source:
                        f.write(source.read(os.path.getsize(first) // 2))
                seconds, peak, _, counts, out = scale_pull(urls["first"], home, args, log)
                expected = {"new": count, "deleted": 0, "modified": 0}
                if counts != expected or out.count("couldn't read the earlier manifest") != 1:
                    raise SystemExit("cut manifest: counts {} instead of {}".format(counts, expected))
                check_scale_copy(copy, count, frozenset(), frozenset(), sample=1000)
                print("  {:24s} {:6.2f} s  peak memory {:6.1f} MB: one error line, every file fetched, the copy "
                      "whole".format("cut earlier manifest", seconds, peak), flush=True)
                shutil.rmtree(home)
            shutil.rmtree(served)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--parallel", type=int, default=500)
    parser.add_argument("--child", choices=["orvex", "python"])
    parser.add_argument("--manifest-url")
    parser.add_argument("--home")
    parser.add_argument("--scale", help="comma-separated numbers of files for the scale round, e.g. 1000000")
    args = parser.parse_args()
    if args.scale:
        scale_round([int(size) for size in args.scale.split(",")], args)
        return
    if args.child:
        child(args.child, args.manifest_url, args.home, args.parallel)
        return

    rng = random.Random(7)
    work = tempfile.mkdtemp(prefix="orvex-bench-pull-")
    try:
        served = os.path.join(work, "served")
        keys = ["{}/{}/img_{:05d}.{}".format(("train", "valid", "test")[i % 3], ("images", "labels")[i % 2], i,
                                             ("jpg", "json")[i % 2]) for i in range(args.files)]
        for key in keys:
            path = os.path.join(served, "v1", *key.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(rng.randrange(16 * 1024, 64 * 1024 + 1)))
        changed = set(rng.sample(keys, args.files // 10))
        removed = set(rng.sample(sorted(set(keys) - changed), args.files // 20))
        for key in changed:
            path = os.path.join(served, "v2", *key.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(rng.randrange(16 * 1024, 64 * 1024 + 1)))
        total_mb = sum(os.path.getsize(os.path.join(b, n)) for b, _, ns in os.walk(os.path.join(served, "v1"))
                       for n in ns) / 2**20

        with Nginx(served) as server:
            first = {"classes": classes(), "files": {
                key: {"url": "{}/v1/{}".format(server.url, key), "etag": "1"} for key in keys}}
            second = {"classes": classes(), "files": {
                key: ({"url": "{}/v2/{}".format(server.url, key), "etag": "2"} if key in changed else record)
                for key, record in first["files"].items() if key not in removed}}
            for name, manifest in (("first", first), ("second", second)):
                with open(os.path.join(served, name + ".json"), "w") as f:
                    json.dump(manifest, f)
            urls = {name: "{}/{}.json".format(server.url, name) for name in ("first", "second")}
            print("pull: {} files of 16-64 KiB ({:.0f} MB), {} in flight, nginx on 127.0.0.1, {} rounds; second "
                  "pull: {} changed, {} removed".format(args.files, total_mb, args.parallel, args.rounds,
                                                          len(changed), len(removed)), flush=True)
            no_sync = build_no_sync(work)
            curl_pull(first, os.path.join(work, "warm-up"), work, args)
            shutil.rmtree(os.path.join(work, "warm-up"))
            rounds = []
            for number in range(1, args.rounds + 1):
                homes = {kind: os.path.join(work, "{}-{}".format(kind, number))
                         for kind in ("orvex", "python", "curl", "unsynced")}
                result = {"load": os.getloadavg()[0]}

                def orvex_pair(synced, unsynced, url):
                    order = ((synced, None, homes["orvex"]), (unsynced, no_sync, homes["unsynced"]))
                    for kind, preload, home in order if number % 2 else reversed(order):
                        result[kind] = pull("orvex", url, home, args, os.path.join(work, "orvex.log"), preload)

                orvex_pair("orvex", "unsynced", urls["first"])
                check(orvex_copy(homes["orvex"]), first, served)
                check(orvex_copy(homes["unsynced"]), first, served)
                result["python"] = pull("python", urls["first"], homes["python"], args,
                                        os.path.join(work, "python.log"))
                check(homes["python"], first, served)
                result["curl"] = curl_pull(first, homes["curl"], work, args)
                orvex_pair("orvex2", "unsynced2", urls["second"])
                check(orvex_copy(homes["orvex"]), second, served)
                check(orvex_copy(homes["unsynced"]), second, served)
                result["python2"] = pull("python", urls["second"], homes["python"], args,
                                         os.path.join(work, "python.log"))
                check(homes["python"], second, served)
                for home in homes.values():
                    shutil.rmtree(home)
                rate = {kind: args.files / result[kind][0] for kind in ("orvex", "python", "curl")}
                result["ratios"] = (rate["orvex"] / rate["python"], rate["orvex"] / rate["curl"],
                                    result["python2"][0] / result["orvex2"][0])
                rounds.append(result)
                print("  round {} (load {:.1f}): first pull orvex {:.0f} files/s, python {:.0f}, curl {:.0f}   orvex/python {:.2f}x"
                      "   orvex/curl {:.2f}x   second pull orvex {:.2f} s, python {:.2f} s ({:.2f}x)".format(
                          number, result["load"], rate["orvex"], rate["python"], rate["curl"], result["ratios"][0],
                          result["ratios"][1], result["orvex2"][0], result["python2"][0], result["ratios"][2]),
                      flush=True)
                print("           on disk before the manifest: first pull {:.2f} s (without the syncs {:.2f} s), "
                      "second pull {:.2f} s ({:.2f} s)".format(result["orvex"][0], result["unsynced"][0],
                                                               result["orvex2"][0], result["unsynced2"][0]), flush=True)

        def median(values):
            return statistics.median(list(values))

        print("  median of {} rounds:".format(len(rounds)))
        for kind in ("orvex", "python", "curl"):
            print("  first pull  {:7s} {:8.0f} files/s   peak memory {:6.1f} MB".format(
                kind, median(args.files / r[kind][0] for r in rounds), max(r[kind][1] for r in rounds)))
        for kind in ("orvex2", "python2"):
            print("  second pull {:7s} {:8.2f} s         peak memory {:6.1f} MB".format(
                kind[:-1], median(r[kind][0] for r in rounds), max(r[kind][1] for r in rounds)))
        print("  first pull  orvex / python: {:.2f}x (target >= 5)".format(median(r["ratios"][0] for r in rounds)))
        print("  first pull  orvex / curl:   {:.2f}x (target >= 0.8)".format(median(r["ratios"][1] for r in rounds)))
        print("  second pull orvex / python: {:.2f}x (target >= 5)".format(median(r["ratios"][2] for r in rounds)))
        print("  cost of the syncs: first pull {:.2f}x the time without them (target <= 1.5), second pull "
              "{:.2f}x".format(
            median(r["orvex"][0] / r["unsynced"][0] for r in rounds),
            median(r["orvex2"][0] / r["unsynced2"][0] for r in rounds)))
        print("  orvex peak memory: {:.1f} MB (target < 250)".format(
            max(max(r["orvex"][1], r["orvex2"][1]) for r in rounds)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
