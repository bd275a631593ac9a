"""File downloads of the http module against the platform emulator on 127.0.0.1."""
import asyncio
import errno
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from decimal import Decimal
from fractions import Fraction
from urllib.parse import parse_qsl

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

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


def test_misplaced_partial_reply_starts_the_file_over_at_once(platform, tmp_path):
    platform.route("GET", "/f", ranged(BODY))
    platform.reply_once("GET", "/f", Reply(206, body=BODY[500:], headers={"Content-Range": "bytes 500-1999/2000"}))
    destination = tmp_path / "f.bin"
    destination.write_bytes(BODY[:1000])
    started = time.monotonic()
    download(platform.url + "/f", destination, with_progress_bar=False)
    assert time.monotonic() - started < 4  # no pause: not a failed attempt
    assert destination.read_bytes() == BODY
    assert [r.header("Range") for r in platform.requests] == ["bytes=1000-", None]


# ---------------------------------------------------------------- resuming only the same file

NEW = bytes(reversed(BODY))  # the file as changed on the server, of the same length
RECORD = ".f.bin.orvex-resume"


def file_server(versions):
    """A handler serving ``versions[-1]`` (body, validator headers) as a file server does:
    "Range" honoured unless "If-Range" names another version; every request is kept."""

    def handler(request):
        body, validators = versions[-1]
        wanted = request.header("Range")
        condition = request.header("If-Range")
        if not wanted or (condition is not None and condition not in validators.values()):
            return Reply(200, body=body, headers=validators)
        start = int(re.fullmatch(r"bytes=(\d+)-", wanted).group(1))
        return Reply(206, body=body[start:], headers=dict(validators, **{
            "Content-Range": "bytes {}-{}/{}".format(start, len(body) - 1, len(body))}))

    return handler


def killed_midway(platform, tmp_path, validators):
    """A download that stopped after 1,000 of its 2,000 bytes, as a killed one does."""
    serve(platform, "/f", Reply(200, body=BODY, headers=validators, drop_after=1000))
    destination = tmp_path / "f.bin"
    with pytest.raises(http.HttpConnectionException):
        download(platform.url + "/f", destination, with_progress_bar=False)
    assert destination.read_bytes() == BODY[:1000]
    platform.reset()
    return destination


ETAG = {"ETag": '"v1"', "Last-Modified": "Mon, 07 Dec 2026 10:00:00 GMT"}


@pytest.mark.parametrize(
    "validators, changed, condition",
    [
        (ETAG, None, '"v1"'),
        (ETAG, (NEW, {"ETag": '"v2"', "Last-Modified": "Tue, 08 Dec 2026 10:00:00 GMT"}), '"v1"'),
        (ETAG, (NEW + b"more", {"ETag": '"v3"'}), '"v1"'),
        ({"ETag": 'W/"weak"', "Last-Modified": "Mon, 07 Dec 2026 10:00:00 GMT"}, None,
         "Mon, 07 Dec 2026 10:00:00 GMT"),  # a weak tag cannot stand in "If-Range": the date does
        ({"Last-Modified": "Mon, 07 Dec 2026 10:00:00 GMT"},
         (NEW, {"Last-Modified": "Tue, 08 Dec 2026 10:00:00 GMT"}), "Mon, 07 Dec 2026 10:00:00 GMT"),
    ],
    ids=["unchanged", "changed", "changed-length", "weak-tag-unchanged", "date-changed"],
)
def test_resume_continues_only_the_file_it_began(platform, tmp_path, validators, changed, condition):
    destination = killed_midway(platform, tmp_path, validators)
    assert (tmp_path / RECORD).exists()
    versions = [(BODY, validators)] + ([changed] if changed else [])
    platform.route("GET", "/f", file_server(versions))
    download(platform.url + "/f", destination, with_progress_bar=False)
    assert destination.read_bytes() == versions[-1][0]
    assert [(r.header("Range"), r.header("If-Range")) for r in platform.requests] == [("bytes=1000-", condition)]
    assert not (tmp_path / RECORD).exists()  # kept only while the file is incomplete


def test_a_download_that_will_not_be_resumed_keeps_no_record_and_leaves_none_behind(platform, tmp_path):
    destination = killed_midway(platform, tmp_path, ETAG)
    serve(platform, "/f", Reply(200, body=NEW, headers={"ETag": '"v2"'}, drop_after=500))
    with pytest.raises(http.HttpConnectionException):
        download(platform.url + "/f", destination, with_progress_bar=False, resume=False)
    # The stale record would speak for bytes it does not describe: it is gone.
    assert destination.read_bytes() == NEW[:500] and not (tmp_path / RECORD).exists()


def test_bytes_written_without_a_validator_are_fetched_again(platform, tmp_path):
    destination = killed_midway(platform, tmp_path, {})
    platform.route("GET", "/f", file_server([(NEW, {})]))
    download(platform.url + "/f", destination, with_progress_bar=False)
    assert destination.read_bytes() == NEW
    assert [r.header("Range") for r in platform.requests] == [None]


def test_stored_bytes_of_unknown_origin_resume_without_a_condition(platform, tmp_path):
    platform.route("GET", "/f", ranged(BODY))
    destination = tmp_path / "f.bin"
    destination.write_bytes(BODY[:1000])
    download(platform.url + "/f", destination, with_progress_bar=False)
    assert destination.read_bytes() == BODY
    assert [(r.header("Range"), r.header("If-Range")) for r in platform.requests] == [("bytes=1000-", None)]


def partial(content_range, body, validators=ETAG, **reply):
    return Reply(206, body=body, headers=dict(validators, **{"Content-Range": content_range}), **reply)


# Partial replies to "Range: bytes=1000-" (If-Range "v1") of a file whose first 1,000 bytes are
# stored, that are no complete file: fetched again whole at once, or the attempt fails.
@pytest.mark.parametrize(
    "reply, outcome",
    [
        (partial("bytes 500-1999/2000", BODY[500:]), "over"),  # shifted
        (partial("bytes 1000-2999/3000", BODY[1000:] + bytes(1000)), "over"),  # its total changed
        (partial("bytes 1000-1999/2000", NEW[1000:], {"ETag": '"v2"'}), "over"),  # another version
        (partial("bytes 1000-1499/2000", BODY[1000:1500]), "over"),  # not to the end
        (partial("bytes 1000-1999/*", BODY[1000:]), "over"),  # no total to check against
        (partial("bytes 1000-1999/2000", BODY[1000:1500]), "over"),  # its length disagrees with its range
        (partial("bytes 1000-1999/2000", BODY[1000:1500], announce_length=False), "failed"),  # short
        (partial("bytes 1000-1999/2000", BODY[1000:] + b"extra", announce_length=False), "failed"),  # long
        (partial("bytes 1000-1999/2000", BODY[1000:], piece_size=500), "whole"),
    ],
    ids=["shifted", "total-changed", "other-version", "not-to-the-end", "unknown-total", "length-disagrees",
         "short-body", "long-body", "fits"],
)
def test_partial_reply_that_is_no_complete_file(platform, tmp_path, reply, outcome):
    destination = killed_midway(platform, tmp_path, ETAG)
    current = BODY if outcome != "over" else NEW
    platform.route("GET", "/f", file_server([(current, {"ETag": '"now"'})]))
    platform.reply_once("GET", "/f", reply)
    if outcome == "failed":
        with pytest.raises(http.HttpConnectionException):
            download(platform.url + "/f", destination, with_progress_bar=False)
        assert destination.read_bytes()[:1000] == BODY[:1000]
        assert len(destination.read_bytes()) <= 2000
        assert len(platform.requests) == 1
        return
    download(platform.url + "/f", destination, with_progress_bar=False)
    assert destination.read_bytes() == current
    expected = [("bytes=1000-", '"v1"')] + ([(None, None)] if outcome == "over" else [])
    assert [(r.header("Range"), r.header("If-Range")) for r in platform.requests] == expected


@pytest.mark.parametrize("change", [None, "same-length", "other-length"])
def test_a_file_changed_between_a_kill_and_the_resume_is_fetched_whole_from_nginx(tmp_path, change):
    served = tmp_path / "served"
    served.mkdir()
    old = os.urandom(512 * 1024)
    (served / "f.bin").write_bytes(old)
    destination = tmp_path / "f.bin"
    with Nginx(served) as server:
        # Killed while it reads the file at 64 kB/s: nothing of it ends in order.
        script = textwrap.dedent(
            """
            import asyncio, sys
            sys.path.insert(0, {root!r})
            from orvex.__internal.utils import http
            asyncio.run(http.download_file_from_url({url!r}, {dest!r}, with_progress_bar=False))
            """
        ).format(root=ROOT, url=server.url + "/slow/f.bin", dest=str(destination))
        child = subprocess.Popen([sys.executable, "-c", script])
        try:
            deadline = time.monotonic() + 20
            while not (destination.exists() and destination.stat().st_size >= 100 * 1024):
                assert time.monotonic() < deadline and child.poll() is None
                time.sleep(0.02)
        finally:
            child.kill()
            child.wait()
        stored = destination.stat().st_size
        assert 0 < stored < len(old)
        new = old
        if change:
            new = os.urandom(len(old) if change == "same-length" else len(old) + 1000)
            (served / "f.bin").write_bytes(new)
            later = os.stat(served / "f.bin").st_mtime + 60  # nginx's tag is made of the time and the size
            os.utime(served / "f.bin", (later, later))
        asyncio.run(http.download_file_from_url(server.url + "/f.bin", destination, with_progress_bar=False))
    assert destination.read_bytes() == new
    assert not (tmp_path / RECORD).exists()


def test_kills_at_random_moments_then_resumes_give_the_servers_file(tmp_path):
    """Downloads killed at random moments (before the first byte, midway), the file changed or
    not meanwhile, then resumed: each ends as the file the server has then, never a mix."""
    import concurrent.futures

    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    served = tmp_path / "served"
    served.mkdir()
    runs = [(i, rng.uniform(0.0, 1.5), rng.choice([None, "same-length", "other-length"])) for i in range(16)]
    with Nginx(served, workers=2) as server:
        def run(case):
            index, delay, change = case
            name = "f{}.bin".format(index)
            old = os.urandom(384 * 1024 + index)
            (served / name).write_bytes(old)
            destination = tmp_path / name
            script = textwrap.dedent(
                """
                import asyncio, sys
                sys.path.insert(0, {root!r})
                from orvex.__internal.utils import http
                asyncio.run(http.download_file_from_url({url!r}, {dest!r}, with_progress_bar=False))
                """
            ).format(root=ROOT, url=server.url + "/slow/" + name, dest=str(destination))
            child = subprocess.Popen([sys.executable, "-c", script])
            time.sleep(delay)
            finished = child.poll() == 0
            child.kill()
            child.wait()
            new = old
            if change:
                new = os.urandom(len(old) if change == "same-length" else len(old) + 100)
                (served / name).write_bytes(new)
                later = os.stat(served / name).st_mtime + 60
                os.utime(served / name, (later, later))
            asyncio.run(http.download_file_from_url(server.url + "/" + name, destination, with_progress_bar=False))
            # A file that was whole is whole: its resume has nothing to fetch.
            return destination.read_bytes() == (old if finished else new), case

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, runs))
    assert [case for ok, case in results if not ok] == [], "seed {}".format(seed)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    first=st.sampled_from([0, 500, 1000, 1500]),
    span=st.integers(0, 2200),
    total=st.sampled_from(["*", 2000, 3000, "end"]),
    length=st.integers(0, 1600),
    other_version=st.booleans(),
    announce_length=st.booleans(),
)
def test_no_partial_reply_ends_in_a_mixed_file(platform, tmp_path, first, span, total, length, other_version,
                                               announce_length):
    """Whatever partial reply answers the resume, a download that reports success holds the
    server's file; one that fails holds the start of one version, never a mix."""
    platform.reset()
    folder = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    destination = killed_midway(platform, folder, ETAG)
    last = first + span
    source, tag = (NEW, '"v2"') if other_version else (BODY, '"v1"')
    content_range = "bytes {}-{}/{}".format(first, last, last + 1 if total == "end" else total)
    platform.route("GET", "/f", file_server([(BODY, ETAG)]))
    platform.reply_once("GET", "/f", partial(content_range, source[first:first + length], {"ETag": tag},
                                             announce_length=announce_length))
    try:
        download(platform.url + "/f", destination, with_progress_bar=False)
    except http.HttpConnectionException:
        held = destination.read_bytes()
        assert BODY.startswith(held) or (first == 0 and NEW.startswith(held))
        return
    assert destination.read_bytes() == BODY


@pytest.mark.parametrize("lengths", [["2000", "1000"], ["2000, 1000"]], ids=["two-lines", "one-list"])
def test_two_different_lengths_are_an_error(platform, tmp_path, lengths):
    serve(platform, "/f", Reply(200, body=BODY, announce_length=False,
                                headers=[("Content-Length", value) for value in lengths]))
    with pytest.raises(http.HttpConnectionException):
        download(platform.url + "/f", tmp_path / "f.bin", with_progress_bar=False, resume=False)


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
