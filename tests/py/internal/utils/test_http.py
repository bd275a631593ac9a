import concurrent.futures
import contextlib
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from tests.peers.platform import Platform, Reply
from tests.peers.stalling import Stalling


from orvex.__internal.utils import http  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
CONNECTION_ERROR = "connection error. Please check your internet connection and try again"


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:{}/versions/".format(port)


@pytest.fixture
def account(monkeypatch):
    """A stored account whose token is "tok en"; returns the calls made to the stores."""
    calls = []

    def at_least_one_exists():
        calls.append("exists")
        return True

    def get_authorization_token():
        calls.append("token")
        return "tok en"

    monkeypatch.setattr(http, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=at_least_one_exists))
    monkeypatch.setattr(http, "user_auth", types.SimpleNamespace(get_authorization_token=get_authorization_token))
    return calls


def test_url_with_a_space_reaches_the_server_encoded(platform, capsys):
    # A name with a space (a dataset, say) must not turn into an endless "connection error".
    platform.route("GET", "/datasets/street%20signs/", lambda request: Reply(200, json={"ok": True}))
    status, data = http.HttpRequest(platform.url + "/datasets/street signs/", retry=True).get()
    assert (status, data) == (200, {"ok": True})
    assert platform.requests[0].target == "/datasets/street%20signs/"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("method", ["get", "post"])
def test_default_request_on_the_wire(platform, capsys, method):
    platform.route("POST", "/versions/", lambda request: Reply(200, json={"posted": True}))
    url = platform.url + "/versions/?page=2"
    request = http.HttpRequest(url, query_fields={"page": 3, "extra": "x"})
    status, data = getattr(request, method)()

    sent = platform.requests[0]
    assert sent.method == method.upper()
    assert sent.target == "/versions/?page=2"
    assert sent.header("Content-Type") == "application/json"
    assert "authorization" not in sent.header_names()
    assert "expect" not in sent.header_names()
    assert sent.body == b"{}"
    assert status == 200
    assert data == ({"posted": True} if method == "post" else platform.versions)
    assert capsys.readouterr().out == ""


def test_attributes_in_order_and_inputs_left_alone(platform):
    headers = {"X-Trace": "1"}
    data = {"name": "caf\u00e9", "sizes": [1, 2.5], "none": None}
    request = http.HttpRequest(platform.url, headers, {"q": 1}, data)
    assert list(vars(request)) == ["url", "headers", "retry", "retry_interval", "query_fields", "data", "pool_manager"]
    assert request.data == b'{"name": "caf\\u00e9", "sizes": [1, 2.5], "none": null}'
    assert request.retry is False and request.retry_interval == 5
    assert headers == {"X-Trace": "1"}
    assert request.headers is not headers
    assert http.HttpRequest(platform.url).pool_manager is not request.pool_manager
    assert http.HttpRequest(platform.url).query_fields is not http.HttpRequest(platform.url).query_fields


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"headers": ["Content-Type", "text/plain"]}, TypeError),
        ({"data": {"when": object()}}, TypeError),
        ({"data": float("nan")}, None),  # JSON's NaN is written as Python's json does
    ],
)
def test_constructor_failures(platform, kwargs, error):
    if error is None:
        assert http.HttpRequest(platform.url, **kwargs).data == b"NaN"
    else:
        with pytest.raises(error):
            http.HttpRequest(platform.url, **kwargs)


def test_caller_headers_merge_over_the_content_type(platform):
    request = http.HttpRequest(platform.url + "/versions/", headers={"Content-Type": "text/plain", "X-Client": "cli"})
    request.get()
    sent = platform.requests[0]
    assert sent.header("Content-Type") == "text/plain"
    assert sent.header("X-Client") == "cli"
    assert sent.header_names().count("content-type") == 1


def test_token_header_and_no_leak_to_later_objects(platform, account):
    url = platform.url + "/versions/"
    caller_headers = {"Authorization": "Basic xyz"}
    http.HttpRequest(url, headers=caller_headers, with_auth=True).get()
    http.HttpRequest(url).get()
    http.HttpRequest(url, headers=caller_headers).get()

    first, second, third = platform.requests
    assert first.header("Authorization") == "Token tok en"
    assert first.header_names().count("authorization") == 1
    assert "authorization" not in second.header_names()
    assert third.header("Authorization") == "Basic xyz"
    assert caller_headers == {"Authorization": "Basic xyz"}
    assert account == ["exists", "token"]


def test_token_needs_a_stored_account(platform, monkeypatch):
    monkeypatch.setattr(http, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=lambda: 0))
    with pytest.raises(AssertionError) as raised:
        http.HttpRequest(platform.url, with_auth=True, retry=True)
    assert str(raised.value) == "you are not logged in"
    assert platform.requests == []


def test_without_assertions_the_account_store_is_not_consulted():
    code = textwrap.dedent(
        """
        import sys, types
        sys.path.insert(0, {root!r})
        from orvex.__internal.utils import http
        def consulted():
            raise RuntimeError("consulted")
        http.accounts_persistance = types.SimpleNamespace(at_least_one_exists=consulted)
        http.user_auth = types.SimpleNamespace(get_authorization_token=lambda: 7)
        print(http.HttpRequest("http://127.0.0.1:1/", with_auth=True).headers["Authorization"])
        """
    ).format(root=ROOT)
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout == "Token 7\n", result.stderr


@pytest.mark.parametrize("retry", [False, True])
@pytest.mark.parametrize(
    "reply, expected",
    [
        (Reply(404, json={"error": "no such dataset", "code": 7}), (404, {"error": "no such dataset", "code": 7})),
        (Reply(200), (200, {})),
        (Reply(502, body="<html><body>Bad gateway</body></html>", headers={"Content-Type": "text/html"}), (502, {})),
        (Reply(500, json={"error": "boom"}), (500, {"error": "boom"})),
        (Reply(200, json=[1, "two"]), (200, [1, "two"])),
        (Reply(200, json=3.5), (200, 3.5)),
        (Reply(200, body=b'{"a": "\xff"}'), (200, {})),  # not UTF-8
        (Reply(200, body=b'\xef\xbb\xbf{"a": 1}'), (200, {})),  # a BOM is not JSON
        (Reply(200, body='{"a": 1} trailing'), (200, {})),
        (Reply(201, body='{"b": "\u00e9", "a": 1}'), (201, {"b": "\u00e9", "a": 1})),
    ],
    ids=["404-error", "200-empty", "502-html", "500-json", "list", "number", "not-utf8", "bom", "trailing", "utf8"],
)
def test_reply_pairs_are_returned_never_raised(platform, capsys, reply, expected, retry):
    platform.reply("GET", "/versions/", reply)
    pair = http.HttpRequest(platform.url + "/versions/", retry=retry).get()
    assert pair == expected
    assert isinstance(pair, tuple)
    if isinstance(expected[1], dict):
        assert list(pair[1]) == list(expected[1])  # the reply's key order
    assert len(platform.requests) == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "fail, interval, failures",
    [
        (lambda p: p.refuse(3), 0.2, 3),
        (lambda p: p.reply_once("GET", "/versions/", Reply(drop_after=5, json={"a": 1}), Reply(drop=True)), 0.2, 2),
        (lambda p: p.refuse(1), 1, 1),
    ],
    ids=["refused", "dropped", "int-interval"],
)
def test_retry_reports_each_failure_and_returns_the_next_pair(platform, capsys, fail, interval, failures):
    fail(platform)
    start = time.monotonic()
    pair = http.HttpRequest(platform.url + "/versions/", retry=True, retry_interval=interval).get()
    elapsed = time.monotonic() - start

    assert pair == (200, platform.versions)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == failures
    # The first retry goes unexplained; from the second on the line says why (libcurl's reason).
    assert lines[0].endswith("connection error. Retrying in {} seconds...".format(interval))
    for line in lines[1:]:
        assert "connection error (" in line and line.endswith("). Retrying in {} seconds...".format(interval))
        assert CONNECTION_ERROR not in line
    assert elapsed >= failures * interval * 0.9


def test_retry_reads_its_settings_when_it_runs(platform, capsys):
    request = http.HttpRequest(platform.url + "/versions/")
    request.retry, request.retry_interval = True, 0.1
    platform.refuse(1)
    assert request.get()[0] == 200
    assert capsys.readouterr().out.rstrip().endswith("Retrying in 0.1 seconds...")


@pytest.mark.parametrize(
    "setup",
    [
        lambda p: closed_port_url(),
        lambda p: (p.refuse(1), p.url + "/versions/")[1],
        lambda p: (p.reply("GET", "/versions/", Reply(drop_after=3, json={"abc": 1})), p.url + "/versions/")[1],
        lambda p: (p.reply("GET", "/versions/", Reply(drop=True)), p.url + "/versions/")[1],
        lambda p: "http://no-such-host.invalid/versions/",
    ],
    ids=["closed-port", "reset", "dropped-mid-reply", "empty-reply", "unresolved"],
)
def test_connection_failure_without_retry(platform, capsys, setup):
    url = setup(platform)
    with pytest.raises(http.HttpConnectionException) as raised:
        http.HttpRequest(url).get()
    assert str(raised.value) == CONNECTION_ERROR
    assert isinstance(raised.value, Exception)
    assert capsys.readouterr().out == ""


@contextlib.contextmanager
def raw_server(reply):
    """A server on 127.0.0.1 that answers each request with the bytes `reply` as they stand."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                connection.recv(65536)
                with contextlib.suppress(OSError):
                    connection.sendall(reply)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:{}/versions/".format(listener.getsockname()[1])
    finally:
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        listener.close()
        thread.join(5)


# Replies that are no HTTP reply: the request's connection error, as a dropped connection is.
@pytest.mark.parametrize(
    "reply",
    [
        b'{"no": "status line"}',  # HTTP/0.9
        b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * (1 << 20) + b"\r\nContent-Length: 2\r\n\r\n{}",
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}",
    ],
    ids=["http-0.9", "megabyte-header-line", "two-lengths"],
)
def test_a_reply_that_is_no_http_is_a_connection_failure(capsys, reply):
    with raw_server(reply) as url:
        with pytest.raises(http.HttpConnectionException) as raised:
            http.HttpRequest(url).get()
    assert str(raised.value) == CONNECTION_ERROR
    assert capsys.readouterr().out == ""


def test_redirect_loop_is_a_connection_failure(platform, capsys):
    platform.route("GET", "/loop/", lambda request: Reply(302, headers={"Location": "/loop/"}))
    with pytest.raises(http.HttpConnectionException) as raised:
        http.HttpRequest(platform.url + "/loop/").get()
    assert str(raised.value) == CONNECTION_ERROR
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("retry", [False, True])
def test_other_failures_pass_through_without_retry(capsys, retry):
    # Waiting cannot clear them: with retry too, the first attempt's error ends the request.
    with pytest.raises(RuntimeError, match="ftp"):
        http.HttpRequest("ftp://127.0.0.1/versions/", retry=retry).get()
    with pytest.raises(RuntimeError, match="header"):
        http.HttpRequest("http://127.0.0.1:1/", headers={"X-Bad": "a\r\nX-Injected: 1"}, retry=retry).get()
    assert capsys.readouterr().out == ""


CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {root!r})
    from orvex.__internal.utils import http
    try:
        print("pair", http.HttpRequest({url!r}, retry={retry!r}, retry_interval={interval!r}).get(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


def run_child(url, retry, interval):
    code = CHILD.format(root=ROOT, url=url, retry=retry, interval=interval)
    return subprocess.Popen(
        [sys.executable, "-u", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        start_new_session=True,
    )


def interrupt(child, ready, timeout):
    """SIGINT to `child` a moment after `ready()` returns: what ready returned, the rest of the
    child's output, and the seconds it took to end after the signal."""
    try:
        got = ready()
        time.sleep(0.2)
        start = time.monotonic()
        child.send_signal(signal.SIGINT)
        rest, _ = child.communicate(timeout=timeout)
    finally:
        child.kill()
    return got, rest, time.monotonic() - start


@pytest.mark.parametrize("retry", [True, False])
def test_ctrl_c_during_an_attempt(platform, retry):
    platform.reply_once("GET", "/versions/", Reply(delay=60))
    child = run_child(platform.url + "/versions/", retry, 0.2)
    _, out, elapsed = interrupt(child, lambda: platform.wait_for_requests(1, timeout=30), 30)
    # An interrupt is no failed attempt: it ends the request, with retry as without.
    assert out == "interrupted\n"
    assert elapsed < 2
    assert len(platform.requests) == 1


# Each phase of a request against a server that stalls in it, over http and https (a TLS
# handshake that never ends), interrupted at random moments: the request ends at once as
# KeyboardInterrupt, never as a failed attempt. The children run side by side.
PHASES = [("connect", "http"), ("accept", "http"), ("accept", "https"), ("head", "http"), ("body", "http")]


@pytest.mark.parametrize("phase, scheme", PHASES, ids=["-".join(p) for p in PHASES])
def test_ctrl_c_in_every_phase_of_a_retrying_request(phase, scheme):
    runs = 4
    with Stalling(phase) as server:
        url = "{}://127.0.0.1:{}/versions/".format(scheme, server.port)
        children = [(run_child(url, True, 0.2), random.uniform(0.1, 1.0)) for _ in range(runs)]

        def stop(child, after):
            time.sleep(after)
            start = time.monotonic()
            child.send_signal(signal.SIGINT)
            try:
                out, _ = child.communicate(timeout=20)
            finally:
                child.kill()
            return out, time.monotonic() - start

        with concurrent.futures.ThreadPoolExecutor(runs) as pool:
            ended = list(pool.map(lambda pair: stop(*pair), children))
    for out, elapsed in ended:
        assert out == "interrupted\n"  # no "connection error. Retrying..." line
        assert elapsed < 2


def test_ctrl_c_during_the_pause_ends_the_retry_loop():
    child = run_child(closed_port_url(), True, 60)
    first, rest, _ = interrupt(child, child.stdout.readline, 30)
    assert first.rstrip().endswith("connection error. Retrying in 60 seconds...")
    assert rest == "interrupted\n"


# ---------------------------------------------------------------------------- name look-ups

# A name server that takes every query and never answers: the look-up of any name not in
# /etc/hosts then waits on glibc's time-out (30 s here). The child runs in namespaces of its own
# (`unshare -rmn`: a user, a mount and a network namespace, no privilege needed): its own
# loopback interface, on whose port 53 it listens itself, and its own /etc/resolv.conf naming
# 127.0.0.1, bind-mounted over the system's. libcurl resolves with getaddrinfo() on a thread of
# its own, so this is the look-up it makes.
NEVER_ANSWERS = textwrap.dedent(
    """
    import socket, sys, threading
    sys.path.insert(0, {root!r})
    from orvex.__internal.utils import http
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    def take():
        server.recvfrom(512)
        print("asked", flush=True)
        while True:
            server.recvfrom(512)
    threading.Thread(target=take, daemon=True).start()
    try:
        print("pair", http.HttpRequest("http://platform.orvex.test/versions/").get(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)
IN_NAMESPACES = 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$1" -u -c "$2"'


def test_ctrl_c_during_a_name_look_up_that_never_answers(tmp_path):
    if subprocess.run(["unshare", "-rmn", "true"], capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    child = subprocess.Popen(
        ["unshare", "-rmn", "sh", "-c", IN_NAMESPACES, str(resolv), sys.executable, NEVER_ANSWERS.format(root=ROOT)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
    )
    first, rest, elapsed = interrupt(child, child.stdout.readline, 60)
    assert first == "asked\n", first + child.stdout.read()
    assert rest == "interrupted\n"
    assert elapsed < 5  # the look-up itself holds for 30 s


# ---------------------------------------------------------------------------- libcurl's own ways

@contextlib.contextmanager
def unknown_authority_peer(folder):
    """An https peer on 127.0.0.1 whose certificate no authority of the system's store signed;
    yields its URL."""
    cert, key = str(folder / "cert.pem"), str(folder / "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True,
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            try:
                with context.wrap_socket(connection, server_side=True) as tls:
                    tls.recv(4096)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
            except OSError:
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield "https://localhost:{}/versions/".format(server.getsockname()[1])
    finally:
        server.shutdown(socket.SHUT_RDWR)
        server.close()
        thread.join()


@pytest.mark.parametrize("route", ["redirect", "proxy", "unknown-authority"])
def test_redirects_proxies_and_certificates(platform, tmp_path, monkeypatch, capsys, route):
    # A redirect is followed, a proxy named in the environment carries the request, and a
    # certificate no trusted authority signed is a connection failure.
    for name in list(os.environ):
        if name.lower().endswith("_proxy"):
            monkeypatch.delenv(name)
    url = platform.url + "/versions/"
    with contextlib.ExitStack() as peers:
        if route == "redirect":
            platform.route("GET", "/old/", lambda request: Reply(302, headers={"Location": "/versions/"}))
            assert http.HttpRequest(platform.url + "/old/").get() == (200, platform.versions)
            assert [request.target for request in platform.requests] == ["/old/", "/versions/"]
        elif route == "proxy":
            proxy = peers.enter_context(Platform())
            monkeypatch.setenv("http_proxy", proxy.url)
            assert http.HttpRequest(url).get() == (404, {"error": "not found."})
            assert [request.target for request in proxy.requests] == [url]
            assert platform.requests == []
        else:
            with pytest.raises(http.HttpConnectionException) as raised:
                http.HttpRequest(peers.enter_context(unknown_authority_peer(tmp_path))).get()
            assert str(raised.value) == CONNECTION_ERROR
    assert capsys.readouterr().out == ""
