import http.server
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvex.__internal.utils import system
from tests.peers.stalling import Stalling


class EchoServer:
    """A real HTTP server on 127.0.0.1 that answers every GET with the status and body set."""

    def __init__(self):
        self.status, self.body, self.requests, self.headers = 200, b"", 0, []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests += 1
                owner.headers.append([name.lower() for name in self.headers.keys()])
                self.send_response(owner.status)
                self.send_header("Content-Length", str(len(owner.body)))
                self.end_headers()
                self.wfile.write(owner.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:{}/ip".format(self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def echo(monkeypatch):
    server = EchoServer()
    monkeypatch.setattr(system, "public_ip", None)
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", server.url)
    yield server
    server.close()


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:{}/ip".format(probe.getsockname()[1])


@pytest.mark.parametrize(
    "status, body, address",
    [
        (200, b"203.0.113.7\n", "203.0.113.7"),
        (200, b" \t2001:db8::1 \r\n", "2001:db8::1"),
        (500, b" service down \n", "service down"),  # the status is not looked at
        (200, b"", ""),  # an empty answer is an answer too
    ],
)
def test_public_address_is_asked_once_and_kept(echo, status, body, address):
    echo.status, echo.body = status, body
    assert system.get_public_ip() == address
    assert system.public_ip == address
    echo.body = b"198.51.100.1"
    assert system.get_public_ip() == address
    assert echo.requests == 1


def test_public_address_request_is_a_plain_get(echo):
    echo.body = b"203.0.113.7"
    assert system.get_public_ip() == "203.0.113.7"
    # No headers of its own: no body, so no content type or length either.
    assert not {"content-type", "content-length", "authorization"} & set(echo.headers[0])


def test_public_address_is_not_kept_after_a_failure(echo, monkeypatch):
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", closed_port_url())
    assert system.get_public_ip() is None
    assert system.public_ip is None
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", echo.url)
    echo.body = b"203.0.113.9\n"
    assert system.get_public_ip() == "203.0.113.9"
    assert echo.requests == 1


def test_private_address_belongs_to_this_host():
    address = system.get_private_ip()
    socket.inet_aton(address)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((address, 0))  # only a local address can be bound


def test_free_port_can_be_bound_right_after():
    port = system.get_free_tcp_port()
    assert 1 <= port <= 65535
    with socket.socket() as server:
        server.bind(("", port))
        server.listen()


def test_ctrl_c_during_the_public_address_look_up_is_not_swallowed():
    # A server that takes the connection and never answers; SIGINT once it has it.
    with Stalling("accept") as server:
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
            from orvex.__internal.utils import system
            system.PUBLIC_IP_CHECK_URL = {url!r}
            try:
                print("address", system.get_public_ip(), flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            """).format(url=server.url + "/ip")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 20
            while server.connections == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=20)
        finally:
            child.kill()
    assert out == "interrupted\n", err
