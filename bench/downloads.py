"""Bulk downloads: 5,000 files of 16 KiB from nginx on 127.0.0.1, 500 in flight.

Each round runs three downloads, each in a process of its own (so each peak memory is its own):

- orvex: asyncio tasks, each awaiting `download_file_from_url(url, path, with_progress_bar=False,
  resume=False, retry=True, pbar=bar)`, one shared count bar;
- aiohttp: the same algorithm written in Python with asyncio + aiohttp + aiofiles (one client
  session per download, every piece written and flushed as it arrives, size check, count bar);
- curl: `curl --parallel --parallel-max 500` over the same URLs (this curl may cap the number of
  transfers in flight below 500; it prints what it was asked).

The whole set runs twice: on every core of this machine, then as on a 2-core machine (nginx, the
bench and every download pinned to cores 0 and 1, as `taskset -c 0,1` does). Prints each round's
files per second, ratios and peak memory, then the medians over the rounds (the highest peak
memory) of both. Targets: orvex at least 3x aiohttp and at least as fast as curl, orvex's peak
memory under 100 MB, in both.

    .venv/bin/python bench/downloads.py [--rounds N] [--files N] [--size BYTES] [--parallel N]
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tests.peers.nginx import Nginx  # noqa: E402


class CountBar:
    """The one bar the downloads share: counts finished files, redrawn at most 10 times a second."""

    def __init__(self, total, stream):
        self.total = total
        self.n = 0
        self._drawn = 0.0
        self._stream = stream

    def update(self, count):
        self.n += count
        now = time.monotonic()
        if now - self._drawn >= 0.1 or self.n == self.total:
            self._drawn = now
            self._stream.write("\r{}/{} files".format(self.n, self.total))
            self._stream.flush()


async def python_download(url, destination, remote=None, retry=False, known_file_size=None, with_progress_bar=True,
                          resume=True, pbar=None):
    """The streaming download in Python (no progress bar or reporter: the benchmark uses neither)."""
    import aiofiles
    import aiohttp

    async with aiohttp.ClientSession() as session:
        while True:
            try:
                stored, headers, mode = 0, {}, "wb"
                if resume and os.path.isfile(destination):
                    stored = os.path.getsize(destination)
                    headers, mode = {"Range": "bytes={}-".format(stored)}, "ab"
                async with session.get(url, headers=headers, timeout=aiohttp.ClientTimeout(total=30)) as response:
                    total = int(response.headers.get("content-length", 0)) + stored
                    required = known_file_size if known_file_size is not None else total
                    async with aiofiles.open(destination, mode) as f:
                        async for piece in response.content.iter_any():
                            if not piece:
                                continue
                            await f.write(piece)
                            await f.flush()
                if os.path.getsize(destination) < required:
                    raise ConnectionError("incomplete")
                if pbar is not None:
                    pbar.update(1)
                return
            except KeyboardInterrupt:
                raise Exception("download cancelled")
            except Exception:
                if not retry:
                    raise
                await asyncio.sleep(5)


def child(kind, base_url, names, out, parallel):
    """One timed run inside this process; prints its seconds as JSON."""
    if kind == "orvex":
        from orvex.__internal.utils.http import download_file_from_url as download
    else:
        download = python_download
    # Drawn as usual, where it does not mix with the report.
    bar = CountBar(len(names), open(os.devnull, "w"))

    async def main():
        # The dataset installer's throttle: a count of downloads in flight and a flag that the
        # end of any download sets.
        loop = asyncio.get_running_loop()
        in_flight = 0
        slot_freed = asyncio.Event()
        slot_freed.set()

        async def one(name):
            nonlocal in_flight
            try:
                await download(base_url + "/" + name, os.path.join(out, name), with_progress_bar=False, resume=False,
                               retry=True, pbar=bar)
            finally:
                in_flight -= 1
                slot_freed.set()

        for name in names:
            if in_flight + 1 > parallel:
                slot_freed.clear()
                await slot_freed.wait()
            in_flight += 1
            loop.create_task(one(name))
        while in_flight > 0:
            slot_freed.clear()
            await slot_freed.wait()

    started = time.perf_counter()
    asyncio.run(main())
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "done": bar.n}))


def run_measured(command):
    """Runs `command`; returns (its stdout, its wall time, its peak resident memory in MB)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("{} failed with {}".format(command[0], process.returncode))
    return out.decode(), seconds, usage.ru_maxrss / 1024.0


def check(folder, names, size):
    wrong = [n for n in names if not os.path.isfile(os.path.join(folder, n)) or os.path.getsize(os.path.join(folder, n)) != size]
    if wrong:
        raise SystemExit("{} files missing or short in {}, e.g. {}".format(len(wrong), folder, wrong[:3]))


def measure(kind, server, names, work, args):
    """One timed download of every name by `kind` into a fresh folder; (files per second, peak MB)."""
    out = os.path.join(work, kind)
    os.mkdir(out)
    try:
        if kind in ("warm-up", "curl"):
            config = os.path.join(work, "curl.config")
            with open(config, "w") as f:
                for name in names:
                    f.write('url = "{}/{}"\noutput = "{}"\n'.format(server.url, name, os.path.join(out, name)))
            # --silent alone still draws the meter of parallel transfers on some versions.
            command = ["curl", "--parallel", "--parallel-max", str(args.parallel), "--silent", "--show-error",
                       "--no-progress-meter", "-K", config]
            _, seconds, memory = run_measured(command)
        else:
            command = [sys.executable, os.path.abspath(__file__), "--child", kind, "--url", server.url,
                       "--out", out, "--files", str(args.files), "--size", str(args.size),
                       "--parallel", str(args.parallel)]
            text, _, memory = run_measured(command)
            seconds = json.loads(text.strip().splitlines()[-1])["seconds"]
        check(out, names, args.size)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return len(names) / seconds, memory


TWO_CORES = {0, 1}


def run_set(args, names, label):
    """Every round of one set; prints and returns the summary lines of its medians."""
    kinds = ("orvex", "aiohttp", "curl")
    work = tempfile.mkdtemp(prefix="orvex-bench-downloads-")
    try:
        served = os.path.join(work, "served")
        os.mkdir(served)
        for name in names:
            with open(os.path.join(served, name), "wb") as f:
                f.write(os.urandom(args.size))
        print("downloads, {}: {} files of {} bytes, {} in flight, nginx on 127.0.0.1, {} rounds".format(
            label, args.files, args.size, args.parallel, args.rounds), flush=True)
        rounds = []
        with Nginx(served) as server:
            measure("warm-up", server, names, work, args)
            for number in range(1, args.rounds + 1):
                result = {kind: measure(kind, server, names, work, args) for kind in kinds}
                rounds.append(result)
                print("  round {}: {}   orvex/aiohttp {:.2f}x   orvex/curl {:.2f}x".format(
                    number, "   ".join("{} {:.0f} files/s".format(kind, result[kind][0]) for kind in kinds),
                    result["orvex"][0] / result["aiohttp"][0], result["orvex"][0] / result["curl"][0]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(values):
        return statistics.median(list(values))

    def verdict(met):
        return "met" if met else "MISSED"

    over_aiohttp = median(r["orvex"][0] / r["aiohttp"][0] for r in rounds)
    over_curl = median(r["orvex"][0] / r["curl"][0] for r in rounds)
    peak = max(r["orvex"][1] for r in rounds)
    lines = ["{}: median of {} rounds (peak memory: the highest)".format(label, len(rounds))]
    for kind in kinds:
        lines.append("  {:8s} {:9.0f} files/s   peak memory {:6.1f} MB".format(
            kind, median(r[kind][0] for r in rounds), max(r[kind][1] for r in rounds)))
    lines.append("  orvex / aiohttp: {:.2f}x (target >= 3: {})".format(over_aiohttp, verdict(over_aiohttp >= 3)))
    lines.append("  orvex / curl:    {:.2f}x (target >= 1: {})".format(over_curl, verdict(over_curl >= 1)))
    lines.append("  orvex peak memory: {:.1f} MB (target < 100: {})".format(peak, verdict(peak < 100)))
    print("\n".join(lines), flush=True)
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--size", type=int, default=16 * 1024)
    parser.add_argument("--parallel", type=int, default=500)
    parser.add_argument("--child", choices=["orvex", "aiohttp"])
    parser.add_argument("--url")
    parser.add_argument("--out")
    parser.add_argument("--two-cores", action="store_true", help="run the set pinned to cores 0 and 1 only")
    args = parser.parse_args()
    names = ["f{:05d}.bin".format(i) for i in range(args.files)]
    if args.child:
        child(args.child, args.url, names, args.out, args.parallel)
        return
    label = "2 cores (taskset -c 0,1)"
    if args.two_cores:
        # Everything started from here (nginx, curl, the download processes) inherits the pinning.
        os.sched_setaffinity(0, TWO_CORES)
        run_set(args, names, label)
        return

    summary = run_set(args, names, "all {} cores".format(len(os.sched_getaffinity(0))))
    command = [sys.executable, os.path.abspath(__file__), "--two-cores", "--rounds", str(args.rounds),
               "--files", str(args.files), "--size", str(args.size), "--parallel", str(args.parallel)]
    pinned = ""
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
        for line in process.stdout:
            print(line, end="", flush=True)
            pinned += line
    if process.returncode != 0:
        raise SystemExit("the 2-core set failed with {}".format(process.returncode))
    print("summary of both:")
    print("\n".join(summary))
    print(pinned[pinned.index(label + ": median"):], end="", flush=True)


if __name__ == "__main__":
    main()
