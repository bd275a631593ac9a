"""File downloads of the http module against the platform emulator on 127.0.0.1."""
import asyncio
import errno
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from decimal import Decimal
from fractions import Fraction
from urllib.parse import parse_qsl

import pytest

from tests.peers.nginx import Nginx
from tests.peers.platform import Reply


from orvex.__internal.utils import http  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
CONNECTION_ERROR = "connection error. Please check your internet connection and try again"
BODY = bytes(range(256)) * 7 + bytes(208)  # 2,000 bytes
assert len(BODY) == 2000


class CountBar:
    def __init__(self):
        self.n = 0

    def update(self, count):
        self.n += count


class Reporter:
    """A remote reporter that keeps every record it is sent (or fails, when asked to)."""

    def __init__(self, fail=False):
        self.records = []
        self.fail = fail

    async def send(self, record, channel):
        self.records.append((dict(record), channel))
        if self.fail:
            raise RuntimeError("reporter down")

    def remote(self):
        return {"send_download_progress": self.send, "channel_name": "machine-7"}


def ranged(body):
    """A handler serving `body` and honouring "Range: bytes=N-" as a file server does."""

    def handler(request):
        wanted = request.header("Range")
        if not wanted:
            return Reply(200, body=body)
        start = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
        return Reply(206, body=body[start:], headers={"Content-Range": "bytes {}-{}/{}".format(start, len(body) - 1, len(body))})

    return handler


def serve(platform, path, reply):
    platform.route("GET", path, lambda request: reply)


def download(*args, **kwargs):
    return asyncio.run(http.download_file_from_url(*args, **kwargs))


@pytest.mark.parametrize(
    "reply",
    [
        Reply(200, body=BODY),
        Reply(200, body=BODY, announce_length=False),  # no "content-length": nothing to check against
        Reply(200, body=b"", announce_length=False),  # even an empty file passes then
    ],
    ids=["announced", "no-length", "no-length-empty"],
)
def test_complete_download_is_quiet_and_advances_the_bar_once(platform, tmp_path, capsys, reply):
    serve(platform, "/f", reply)
    destination = tmp_path / "f.bin"
    destination.write_bytes(b"old content that must go")
    bar, reporter = CountBar(), Reporter()
    result = download(platform.url + "/f", str(destination), remote=reporter.remote(), with_progress_bar=False,
                      resume=False, pbar=bar)
    assert result is None
    assert destination.read_bytes() == reply.body
    assert bar.n == 1
    assert reporter.records == []  # done within its first second: no record, none forced at the end
    assert capsys.readouterr().out == ""
    assert platform.requests[0].header("Range") is None


def test_resume_appends_after_the_stored_bytes_with_own_bar(platform, tmp_path, capsys):
    platform.route("GET", "/f", ranged(BODY))
    destination = tmp_path / "f.bin"
    destination.write_bytes(BODY[:1000])
    download(platform.url + "/f", destination)
    assert destination.read_bytes() == BODY
    assert platform.requests[0].header("Range") == "bytes=1000-"
    out = capsys.readouterr().out
    # Blank line, the bar starting at 1000 of 1000 + 1000 announced, its end, blank line.
    assert out.startswith("\n\r")
    assert "0.98k/1.95k" in out.split("\r")[2]
    assert re.search(r"100%\|[^|]*\| 1\.95k/1\.95k \[[^]]*B/s\]\n\n$", out)


@pytest.mark.parametrize(
    "stored, handler, expected_range",
    [
        (None, ranged(BODY), None),  # nothing stored: no "Range", written from empty
        (BODY[:1000], lambda request: Reply(200, body=BODY), "bytes=1000-"),  # "Range" ignored by the server
    ],
    ids=["nothing-stored", "range-ignored"],
)
def test_resume_without_usable_stored_bytes_writes_from_empty(platform, tmp_path, stored, handler, expected_range):
    platform.route("GET", "/f", handler)
    destination = tmp_path / "f.bin"
    if stored is not None:
        destination.write_bytes(stored)
    download(platform.url + "/f", destination, with_progress_bar=False)
    assert destination.read_bytes() == BODY
    assert platform.requests[0].header("Range") == expected_range


@pytest.mark.parametrize(
    "content_range, body, expected",
    [
        ("bytes 1000-1999/2000", BODY[1000:], BODY),  # starts where the file ends: appended
        ("bytes 0-1999/2000", BODY, BODY),  # the whole file after all: written from empty
        ("bytes 500-1999/2000", BODY[500:], None),  # starts anywhere else: not this file's rest
        ("bytes 2000-2999/3000", BODY[:1000], None),
        ("bytes */2000", BODY[1000:], None),  # no start given
        (None, BODY[1000:], None),
    ],
    ids=["at-stored-size", "from-zero", "overlapping", "past-the-end", "no-start", "missing"],
)
def test_partial_reply_is_placed_by_its_content_range(platform, tmp_path, content_range, body, expected):
    headers = {"Content-Range": content_range} if content_range else {}
    serve(platform, "/f", Reply(206, body=body, headers=headers))
    destination = tmp_path / "f.bin"
    destination.write_bytes(BODY[:1000])
    if expected is None:
        with pytest.raises(http.HttpConnectionException):
            download(platform.url + "/f", destination, with_progress_bar=False)
        assert destination.read_bytes() == BODY[:1000]  # nothing appended
    else:
        download(platform.url + "/f", destination, with_progress_bar=False)
        assert destination.read_bytes() == expected


def test_misplaced_partial_reply_is_retried(platform, tmp_path):
    platform.route("GET", "/f", ranged(BODY))
    platform.reply_once("GET", "/f", Reply(206, body=BODY[500:], headers={"Content-Range": "bytes 500-1999/2000"}))
    destination = tmp_path / "f.bin"
    destination.write_bytes(BODY[:1000])
    download(platform.url + "/f", destination, retry=True, with_progress_bar=False)
    assert destination.read_bytes() == BODY
    assert [r.header("Range") for r in platform.requests] == ["bytes=1000-", "bytes=1000-"]


@pytest.mark.parametrize(
    "known, shown",
    [
        (2000.0, "1.95k/1.95k"),
        (Fraction(3999, 2), "1.95kB ["),  # 1999.5: the 2,000 bytes pass it, and the bar runs past it
        (Decimal("1000"), "1.95kB ["),  # below the real size: the bar runs past its total
        (True, "1.95kB ["),
    ],
    ids=["float", "fraction", "decimal", "bool"],
)
def test_known_size_may_be_any_real_number(platform, tmp_path, capsys, known, shown):
    serve(platform, "/f", Reply(200, body=BODY))
    download(platform.url + "/f", tmp_path / "f.bin", known_file_size=known, resume=False)
    assert (tmp_path / "f.bin").read_bytes() == BODY
    assert shown in capsys.readouterr().out.split("\r")[-1]


def test_known_size_above_the_body_as_a_fraction_still_fails(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY))
    with pytest.raises(http.HttpConnectionException):
        download(platform.url + "/f", tmp_path / "f.bin", known_file_size=2000.5, with_progress_bar=False)


@pytest.mark.parametrize("known", ["2000", b"2000", [2000], 2000j, object()], ids=["str", "bytes", "list", "complex", "object"])
def test_known_size_that_is_no_real_number_fails_when_awaited(platform, tmp_path, known):
    serve(platform, "/f", Reply(200, body=BODY))
    coroutine = http.download_file_from_url(platform.url + "/f", tmp_path / "f.bin", known_file_size=known)
    with pytest.raises(TypeError) as failure:
        asyncio.run(coroutine)
    assert str(failure.value) == "known_file_size must be a real number, not " + type(known).__name__
    assert platform.requests == []


def test_progress_records_from_a_slow_server(platform, tmp_path):
    # Eight pieces, one every 0.4 s: a record at the first piece at least 1 s after the last.
    serve(platform, "/f", Reply(200, body=BODY, piece_size=250, piece_interval=0.4))
    reporter = Reporter()
    download(platform.url + "/f", tmp_path / "f.bin", remote=reporter.remote(), with_progress_bar=False)
    records = [record for record, channel in reporter.records]
    assert {channel for record, channel in reporter.records} == {"machine-7"}
    # Bytes since the previous record over the fixed 1 s, not over the 1.2 s that passed.
    assert records == [
        {"total_size": 2000, "downloaded": 750, "bytes_per_second": 750},
        {"total_size": 2000, "downloaded": 1500, "bytes_per_second": 750},
    ]


def test_records_carry_a_known_size_as_a_plain_number(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY, piece_size=1000, piece_interval=0.6))
    reporter = Reporter()
    download(platform.url + "/f", tmp_path / "f.bin", remote=reporter.remote(), known_file_size=Decimal("1999.5"),
             with_progress_bar=False)
    [(record, _)] = reporter.records
    assert record == {"total_size": 1999.5, "downloaded": 2000, "bytes_per_second": 2000}
    assert type(record["total_size"]) is float  # a reporter can send it as JSON


def test_first_record_of_a_resumed_download_counts_the_stored_bytes(platform, tmp_path):
    def handler(request):
        reply = ranged(BODY)(request)
        reply.piece_size, reply.piece_interval = 250, 0.4
        return reply

    platform.route("GET", "/f", handler)
    destination = tmp_path / "f.bin"
    destination.write_bytes(BODY[:1000])
    reporter = Reporter(fail=True)  # a failing reporter neither stops nor slows the download
    download(platform.url + "/f", destination, remote=reporter.remote(), with_progress_bar=False)
    assert destination.read_bytes() == BODY
    assert [record for record, _ in reporter.records] == [
        {"total_size": 2000, "downloaded": 1750, "bytes_per_second": 1750}
    ]


@pytest.mark.parametrize(
    "reply, folder_exists",
    [
        (Reply(200, body=BODY, drop_after=500), True),  # connection dropped after 500 of 2,000 bytes
        (Reply(404, json={"detail": "not found."}), True),  # an error page is not the file
        (Reply(200, body=BODY), False),  # no folder to write into
    ],
    ids=["dropped", "error-status", "no-folder"],
)
def test_failed_attempt_without_retry(platform, tmp_path, capsys, reply, folder_exists):
    serve(platform, "/f", reply)
    destination = tmp_path / ("f.bin" if folder_exists else "missing/f.bin")
    bar = CountBar()
    with pytest.raises(http.HttpConnectionException) as failure:
        download(platform.url + "/f", destination, resume=False, pbar=bar, with_progress_bar=False)
    assert str(failure.value) == CONNECTION_ERROR
    # What happened is the error's cause: for a caller that says why, or ends at once on it.
    assert str(failure.value.__cause__)
    if not folder_exists:
        assert isinstance(failure.value.__cause__, FileNotFoundError)
    assert bar.n == 0
    assert capsys.readouterr().out == ""
    assert len(platform.requests) == 1


def test_refused_connection_without_retry_shows_a_blank_line_with_own_bar(tmp_path, capsys):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:{}/f".format(s.getsockname()[1])
    with pytest.raises(http.HttpConnectionException):
        download(url, tmp_path / "f.bin")
    assert capsys.readouterr().out == "\n\n"


def test_destination_with_a_nul_byte_is_refused_not_shortened(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY))
    with pytest.raises(http.HttpConnectionException):
        download(platform.url + "/f", str(tmp_path / "f.bin") + "\0.part", with_progress_bar=False)
    assert os.listdir(tmp_path) == []  # nothing written to "f.bin" instead


def test_retry_after_a_drop_writes_the_file_again_from_empty(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY))
    platform.reply_once("GET", "/f", Reply(200, body=BODY, drop_after=500))
    destination = tmp_path / "f.bin"
    started = time.monotonic()
    download(platform.url + "/f", destination, retry=True, resume=False, with_progress_bar=False)
    assert time.monotonic() - started >= 4.5  # the 5-second pause between attempts
    assert destination.read_bytes() == BODY
    assert [r.header("Range") for r in platform.requests] == [None, None]


@pytest.mark.parametrize(
    "name, code",
    [("missing/f.bin", errno.ENOENT), ("n" * 300 + ".bin", errno.ENAMETOOLONG)],
    ids=["folder-missing", "name-too-long"],
)
def test_retry_ends_at_once_on_a_file_error_that_waiting_cannot_clear(platform, tmp_path, name, code):
    serve(platform, "/f", Reply(200, body=BODY))
    destination = tmp_path / name
    started = time.monotonic()
    with pytest.raises(OSError) as failure:
        download(platform.url + "/f", destination, retry=True, resume=False, with_progress_bar=False)
    assert failure.value.errno == code and failure.value.filename == str(destination)
    assert time.monotonic() - started < 4  # no pause for a next attempt
    assert len(platform.requests) == 1


@pytest.mark.parametrize("url", ["file:///etc/hostname", "ftp://127.0.0.1:9/f"])
def test_retry_ends_at_once_on_an_address_that_is_not_http(tmp_path, capsys, url):
    started = time.monotonic()
    with pytest.raises(http.HttpConnectionException) as failure:
        download(url, tmp_path / "f.bin", retry=True, with_progress_bar=False)
    assert time.monotonic() - started < 4  # no pause for a next attempt
    assert str(failure.value.__cause__) == "Unsupported protocol"
    assert capsys.readouterr().out == ""


def test_retries_say_why_from_the_second_on(platform, tmp_path, capsys):
    serve(platform, "/f", Reply(200, body=BODY))
    platform.reply_once("GET", "/f", Reply(200, body=BODY, drop_after=500), Reply(200, body=BODY, drop_after=500))
    download(platform.url + "/f", tmp_path / "f.bin", retry=True, resume=False, with_progress_bar=False)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and len(platform.requests) == 3
    assert "couldn't download {}/f (".format(platform.url) in lines[0]
    assert lines[0].endswith("): trying again in 5 seconds")


def test_known_size_larger_than_the_body_fails_every_attempt(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY))

    async def bounded():
        await asyncio.wait_for(
            http.download_file_from_url(platform.url + "/f", tmp_path / "f.bin", retry=True, known_file_size=3000,
                                        with_progress_bar=False),
            timeout=7,
        )

    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(bounded())
    assert len(platform.requests) == 2  # a second attempt 5 s after the first, then still waiting


def test_cancellation_ends_the_download_at_once(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY, piece_size=100, piece_interval=0.5))

    async def main():
        task = asyncio.ensure_future(
            http.download_file_from_url(platform.url + "/f", tmp_path / "f.bin", retry=True, with_progress_bar=False)
        )
        await asyncio.sleep(0.8)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The loop is still usable for another download afterwards.
        serve(platform, "/g", Reply(200, body=b"second"))
        await http.download_file_from_url(platform.url + "/g", tmp_path / "g.bin", with_progress_bar=False)

    asyncio.run(main())
    assert (tmp_path / "g.bin").read_bytes() == b"second"


def test_ctrl_c_in_a_child_process_says_download_cancelled(platform, tmp_path):
    serve(platform, "/f", Reply(200, body=BODY, piece_size=100, piece_interval=0.5))
    script = textwrap.dedent(
        """
        import asyncio, sys
        sys.path.insert(0, {root!r})
        from orvex.__internal.utils import http
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(http.download_file_from_url({url!r}, {dest!r}, retry=True,
                                                                with_progress_bar=False))
        except Exception as error:
            print("failed:", type(error).__name__, error, flush=True)
        """
    ).format(root=ROOT, url=platform.url + "/f", dest=str(tmp_path / "f.bin"))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        platform.wait_for_requests(1, timeout=20)
        time.sleep(1.0)  # inside the body now
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.decode() == "failed: Exception download cancelled\n", err.decode()


def test_one_ctrl_c_ends_every_download_of_a_batch(platform, tmp_path):
    # One download waits on a slow body; the other, refused by its server, is in its pause.
    serve(platform, "/slow", Reply(200, body=BODY, piece_size=100, piece_interval=0.5))
    serve(platform, "/gone", Reply(503, body=b"try later"))
    script = textwrap.dedent(
        """
        import asyncio, sys
        sys.path.insert(0, {root!r})
        from orvex.__internal.utils import http
        loop = asyncio.new_event_loop()
        tasks = [loop.create_task(http.download_file_from_url(url, dest, retry=True, with_progress_bar=False))
                 for url, dest in {jobs!r}]
        try:
            loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        except BaseException as error:
            print("stopped:", type(error).__name__, flush=True)
        for task in tasks:
            error = task.exception() if task.done() else None
            print("done" if task.done() else "running", type(error).__name__, error, flush=True)
        """
    ).format(root=ROOT, jobs=[(platform.url + "/slow", str(tmp_path / "slow.bin")),
                              (platform.url + "/gone", str(tmp_path / "gone.bin"))])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        platform.wait_for_requests(2, timeout=20)
        time.sleep(1.0)  # the slow body is under way, the refused one pausing
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.decode().splitlines() == [
        "stopped: KeyboardInterrupt",
        "done Exception download cancelled",
        "done KeyboardInterrupt ",
    ], err.decode()
    assert len(platform.requests) == 2  # the pausing one never tried again


def test_many_downloads_at_once_from_nginx(tmp_path):
    served, out = tmp_path / "served", tmp_path / "out"
    served.mkdir()
    out.mkdir()
    contents = {"f{}.bin".format(i): os.urandom(16384 + i) for i in range(200)}
    for name, data in contents.items():
        (served / name).write_bytes(data)
    bar = CountBar()
    with Nginx(served) as server:
        async def batch(names):
            await asyncio.gather(*(http.download_file_from_url(server.url + "/" + name, out / name, resume=False,
                                                               with_progress_bar=False, retry=True, pbar=bar)
                                   for name in names))

        names = sorted(contents)
        asyncio.run(batch(names[:150]))
        asyncio.run(batch(names[150:]))  # a second loop gets an engine of its own
    assert bar.n == 200
    assert all((out / name).read_bytes() == data for name, data in contents.items())


def connections_to(port):
    """Inodes of this process's TCP sockets connected to 127.0.0.1:`port`."""
    mine = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            mine.add(target[len("socket:["):-1])
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return {row[9] for row in rows if row[2] == "0100007F:{:04X}".format(port) and row[9] in mine}


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="reads this process's sockets from /proc")
def test_batches_on_one_loop_share_connections_until_it_idles_or_closes(tmp_path):
    served, out = tmp_path / "served", tmp_path / "out"
    served.mkdir()
    out.mkdir()
    for i in range(40):
        (served / "f{}.bin".format(i)).write_bytes(os.urandom(20000))
    with Nginx(served) as server:
        async def batch(numbers):
            await asyncio.gather(*(http.download_file_from_url(server.url + "/f{}.bin".format(i), out / "f{}.bin".format(i),
                                                               resume=False, with_progress_bar=False)
                                   for i in numbers))
            return connections_to(server.port)

        async def main():
            first = await batch(range(20))
            second = await batch(range(20, 40))
            await asyncio.sleep(3)  # idle for longer than the engine lingers
            return first, second, connections_to(server.port)

        first, second, idle = asyncio.run(main())
        assert len(first) == 20 and second == first  # the second batch went over the first one's connections
        assert idle == set()

        async def one_batch():
            return await batch(range(10))

        assert len(asyncio.run(one_batch())) == 10
        assert connections_to(server.port) == set()  # closing the loop closed them
    assert all((out / "f{}.bin".format(i)).read_bytes() == (served / "f{}.bin".format(i)).read_bytes() for i in range(40))


def test_downloads_one_after_another_on_a_loop_carry_nothing_over(platform, tmp_path):
    """Transfers of one loop share an engine whose handles serve transfer after transfer: a
    resumed download's "Range", a failed one's state and a redirect do not reach the next."""
    platform.route("GET", "/a", ranged(BODY))
    platform.route("GET", "/b", ranged(BODY[::-1]))
    serve(platform, "/gone", Reply(404, body=b"missing"))
    serve(platform, "/moved", Reply(302, body=b"<html>moved</html>", headers={"Location": "/b"}))
    resumed, fresh, moved = tmp_path / "a.bin", tmp_path / "b.bin", tmp_path / "moved.bin"
    resumed.write_bytes(BODY[:1000])

    async def main():
        for _ in range(3):  # more rounds than the handles of one round
            resumed.write_bytes(BODY[:1000])
            await http.download_file_from_url(platform.url + "/a", str(resumed), with_progress_bar=False)
            with pytest.raises(http.HttpConnectionException):
                await http.download_file_from_url(platform.url + "/gone", str(tmp_path / "gone.bin"),
                                                  with_progress_bar=False, resume=False)
            await http.download_file_from_url(platform.url + "/moved", str(moved), with_progress_bar=False,
                                              resume=False)
            await http.download_file_from_url(platform.url + "/b", str(fresh), with_progress_bar=False,
                                              resume=False)

    asyncio.run(main())
    assert resumed.read_bytes() == BODY and fresh.read_bytes() == BODY[::-1] and moved.read_bytes() == BODY[::-1]
    sent = [(r.path, r.header("Range")) for r in platform.requests]
    assert sent == [("/a", "bytes=1000-"), ("/gone", None), ("/moved", None), ("/b", None), ("/b", None)] * 3


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_downloads_on_an_inherited_loop(platform, tmp_path):
    """The engine a loop keeps between downloads stays the parent's: a forked child that uses
    the same loop gets an engine (and file writer) of its own instead of hanging on them."""
    serve(platform, "/f", Reply(200, body=BODY))
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(http.download_file_from_url(platform.url + "/f", str(tmp_path / "parent.bin"),
                                                            with_progress_bar=False, resume=False))
        child = os.fork()
        if child == 0:  # pragma: no cover (the child's outcome is its exit status)
            status = 1
            try:
                signal.alarm(20)
                loop.run_until_complete(http.download_file_from_url(
                    platform.url + "/f", str(tmp_path / "child.bin"), with_progress_bar=False, resume=False))
                status = 0 if (tmp_path / "child.bin").read_bytes() == BODY else 2
            finally:
                os._exit(status)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert (tmp_path / "parent.bin").read_bytes() == BODY
    finally:
        loop.close()


# ---------------------------------------------------------------- shared-link download


def cookies(*pairs):
    return [("Content-Type", "text/html")] + [("Set-Cookie", "{}={}; Path=/".format(k, v)) for k, v in pairs]


@pytest.fixture
def shared_link(platform, monkeypatch):
    monkeypatch.setenv("ORVEX_SHARED_LINK_BASE_URL", platform.url)
    return platform


@pytest.mark.parametrize(
    "first_cookies, expected_confirm",
    [
        ((), None),  # no confirmation step: one request, its body is the file
        ((("NID", "1"), ("download_warning_13", "tok1")), "tok1"),
        ((("download_warning", "first"), ("download_warning_2", "second")), "first"),
        ((("download_warning_x", ""),), None),  # an empty token confirms nothing
    ],
    ids=["none", "after-other-cookie", "first-of-two", "empty"],
)
def test_shared_link_confirmation_step(shared_link, tmp_path, capsys, first_cookies, expected_confirm):
    def handler(request):
        query = dict(parse_qsl(request.query, keep_blank_values=True))
        if "confirm" in query:
            return Reply(200, body=BODY)
        return Reply(200, body=b"first reply" if expected_confirm is None else b"<html>confirm</html>",
                     headers=cookies(*first_cookies))

    shared_link.route("GET", "/u/0/uc", handler)
    destination = tmp_path / "f.bin"
    http.download_file_from_google_drive("file id&x", str(destination), 2000)
    queries = [parse_qsl(r.query, keep_blank_values=True) for r in shared_link.requests]
    if expected_confirm is None:
        assert queries == [[("export", "download"), ("id", "file id&x")]]
        assert destination.read_bytes() == b"first reply"
    else:
        assert queries == [
            [("export", "download"), ("id", "file id&x")],
            [("export", "download"), ("id", "file id&x"), ("confirm", expected_confirm)],
        ]
        assert destination.read_bytes() == BODY
        sent_back = shared_link.requests[1].header("Cookie")  # one session: its cookies go back
        assert all("{}={}".format(*pair) in sent_back for pair in first_cookies)
    out = capsys.readouterr().out
    assert out.endswith("\n") and "B/s]" in out


@pytest.mark.parametrize(
    "body, total, shown",
    [
        (b"", 10, "0.00/10.0 "),  # an empty body: an empty file, the bar stays at zero
        (BODY, 1000, "1.95kB ["),  # a total below the real size: the bar runs past it
    ],
    ids=["empty", "past-total"],
)
def test_shared_link_bar(shared_link, tmp_path, capsys, body, total, shown):
    serve(shared_link, "/u/0/uc", Reply(200, body=body))
    destination = tmp_path / "f.bin"
    http.download_file_from_google_drive("id", destination, total)
    assert destination.read_bytes() == body
    assert shown in capsys.readouterr().out.split("\r")[-1]


@pytest.mark.parametrize("total, shown", [(5.0, "/5.00 "), (Fraction(7, 2), "/3.50 ")], ids=["float", "fraction"])
def test_shared_link_total_may_be_any_real_number(shared_link, tmp_path, capsys, total, shown):
    serve(shared_link, "/u/0/uc", Reply(200, body=b"abc"))
    http.download_file_from_google_drive("id", tmp_path / "f.bin", total)
    assert (tmp_path / "f.bin").read_bytes() == b"abc"
    assert shown in capsys.readouterr().out


@pytest.mark.parametrize("total", ["5", None, 5j])
def test_shared_link_total_that_is_no_real_number_is_refused_before_any_request(shared_link, tmp_path, total):
    serve(shared_link, "/u/0/uc", Reply(200, body=b"abc"))
    with pytest.raises(TypeError) as failure:
        http.download_file_from_google_drive("id", tmp_path / "f.bin", total)
    assert str(failure.value) == "total_size must be a real number, not " + type(total).__name__
    assert shared_link.requests == []
    assert not (tmp_path / "f.bin").exists()


def test_shared_link_redirected_to_the_file_draws_one_bar(shared_link, tmp_path, capsys):
    serve(shared_link, "/u/0/uc", Reply(302, body=b"<html>moved</html>", headers={"Location": "/storage/f"}))
    serve(shared_link, "/storage/f", Reply(200, body=BODY))
    destination = tmp_path / "f.bin"
    http.download_file_from_google_drive("id", destination, 2000)
    assert destination.read_bytes() == BODY
    assert [r.path for r in shared_link.requests] == ["/u/0/uc", "/storage/f"]
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.count("0.00/1.95k") == 1, out


def test_shared_link_into_a_missing_folder_fails_after_the_request(shared_link, tmp_path):
    serve(shared_link, "/u/0/uc", Reply(200, body=BODY))
    destination = tmp_path / "missing" / "f.bin"
    with pytest.raises(FileNotFoundError):
        http.download_file_from_google_drive("id", destination, 2000)
    assert len(shared_link.requests) == 1
    assert not destination.exists()
