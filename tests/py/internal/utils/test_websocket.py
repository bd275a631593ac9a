"""AsyncWebsocketClient against real `websockets` servers on 127.0.0.1, with short intervals."""
import asyncio
import contextlib
import socket
import types

import pytest
import websockets


from orvex.__internal.utils import websocket  # noqa: E402

TOKEN = "tok-9"


@pytest.fixture
def lines(monkeypatch):
    """The dated lines the client prints, as ("dated" | "error", text)."""
    seen = []
    monkeypatch.setattr(
        websocket,
        "log",
        types.SimpleNamespace(dated=lambda text: seen.append(("dated", text)),
                              dated_error=lambda text: seen.append(("error", text))),
    )
    return seen


@pytest.fixture
def account(monkeypatch):
    asked = []

    def token():
        asked.append("token")
        return TOKEN

    monkeypatch.setattr(websocket, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=lambda: True))
    monkeypatch.setattr(websocket, "user_auth", types.SimpleNamespace(get_authorization_token=token))
    return asked


class Server:
    """A `websockets` server; `scripts[i]` runs the i-th connection (the last one repeats)."""

    def __init__(self, *scripts):
        self.scripts = scripts or (self.stay,)
        self.paths = []
        self.received = []
        self.connections = []

    @staticmethod
    async def stay(connection):
        await connection.wait_closed()

    async def _handle(self, connection):
        index = len(self.connections)
        self.connections.append(connection)
        self.paths.append(connection.request.path)
        script = self.scripts[min(index, len(self.scripts) - 1)]
        reader = asyncio.ensure_future(self._read(connection))
        try:
            await script(connection)
        finally:
            reader.cancel()

    async def _read(self, connection):
        with contextlib.suppress(websockets.ConnectionClosed):
            async for message in connection:
                self.received.append(message)

    async def __aenter__(self):
        self._server = await websockets.serve(self._handle, "127.0.0.1", 0)
        self.url = "ws://127.0.0.1:{}/ws".format(self._server.sockets[0].getsockname()[1])
        return self

    async def __aexit__(self, *exc):
        self._server.close()
        await self._server.wait_closed()


async def until(condition, timeout=5.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.02)


async def ignore(message):
    pass


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "params, with_auth, query",
    [
        ({}, False, ""),
        ({}, True, "?token=" + TOKEN),
        ({"a": 1, "token": "mine", "b": "c"}, True, "?a=1&token={}&b=c".format(TOKEN)),  # keeps its place
        ({"b": "x&y", "a": 2}, False, "?b=x&y&a=2"),  # unencoded
    ],
)
def test_address_carries_parameters_and_token(lines, account, params, with_auth, query):
    original = dict(params)

    async def main():
        async with Server() as server:
            client = websocket.AsyncWebsocketClient(server.url, ignore, with_auth=with_auth, query_params=params)
            await client.connect()
            await until(lambda: server.paths)
            await client.ws.close()
            return server.paths[0]

    assert run(main()) == "/ws" + query
    assert params == original  # the caller's map is never changed
    assert lines == [("dated", "connecting machine..."), ("dated", "connected")]
    assert account == (["token"] if with_auth else [])


def test_token_asked_for_without_an_account(monkeypatch):
    asked = []
    monkeypatch.setattr(websocket, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=lambda: False))
    monkeypatch.setattr(websocket, "user_auth", types.SimpleNamespace(get_authorization_token=lambda: asked.append(1)))
    with pytest.raises(AssertionError, match="^you are not logged in$"):
        websocket.AsyncWebsocketClient("ws://127.0.0.1:1/ws", ignore, with_auth=True)
    assert asked == []


@pytest.mark.parametrize("endpoint", ["refusing", "no-handshake"])
def test_unreachable_endpoint_is_tried_without_end(lines, endpoint):
    async def main():
        server = None
        if endpoint == "refusing":
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        else:  # accepts the connection, never answers the handshake
            server = await asyncio.start_server(lambda reader, writer: None, "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
        client = websocket.AsyncWebsocketClient("ws://127.0.0.1:{}/ws".format(port), ignore, timeout=0.2,
                                                reconnection_interval=0.1)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.connect(), 1.2)
        if server:
            server.close()
        return client

    client = run(main())
    assert len(lines) >= 4
    # From the second failure on, the line says why.
    assert lines[:2] == [("dated", "connecting machine..."), ("error", "machine connection error.")]
    for dated, error in zip(lines[2::2], lines[3::2]):
        assert dated == ("dated", "connecting machine...")
        assert error[0] == "error" and error[1].startswith("machine connection error (") and error[1].endswith(").")
    assert not hasattr(client, "ws")


def test_server_closing_leads_to_reconnection_and_callbacks_again(lines):
    called = []

    async def first(connection):
        await connection.close()

    async def main():
        async with Server(first, Server.stay) as server:
            client = websocket.AsyncWebsocketClient(server.url, ignore, timeout=5, reconnection_interval=0.05)
            for name in "AB":
                async def callback(name=name):
                    called.append(name)
                await client.add_connected_callback(callback)
            await client.connect()
            receiving = asyncio.ensure_future(client.recieve())
            await until(lambda: len(called) == 4)
            receiving.cancel()
            await asyncio.sleep(0)
            await client.ws.close()

    run(main())
    assert called == ["A", "B", "A", "B"]
    assert lines[:5] == [
        ("dated", "connecting machine..."),
        ("dated", "connected"),
        ("dated", "disconnected"),  # no close error: the connection was closed already
        ("dated", "connecting machine..."),
        ("dated", "connected"),
    ]


def test_silent_connection_is_probed_and_kept(lines):
    async def main():
        async with Server() as server:
            client = websocket.AsyncWebsocketClient(server.url, ignore, timeout=0.15, reconnection_interval=0.05)
            await client.connect()
            first = client.ws
            receiving = asyncio.ensure_future(client.recieve())
            await asyncio.sleep(1.0)  # several time-outs, each answered by a pong
            assert client.ws is first
            assert len(server.connections) == 1
            assert lines == [("dated", "connecting machine..."), ("dated", "connected")]
            receiving.cancel()  # (a cancellation while waiting is one more failure: it reconnects)
            await asyncio.sleep(0)
            await client.ws.close()

    run(main())


def test_closing_handshake_the_server_leaves_open_ends_within_seconds(lines):
    async def close_and_hold(connection):
        # Its close frame, written as it stands; the machine's answer is never read, and the
        # TCP connection stays open.
        connection.transport.pause_reading()
        connection.transport.write(b"\x88\x02\x03\xe8")
        await connection.wait_closed()

    async def main():
        async with Server(close_and_hold, Server.stay) as server:
            client = websocket.AsyncWebsocketClient(server.url, ignore, reconnection_interval=0.05)
            await client.connect()
            loop = asyncio.get_running_loop()
            started = loop.time()
            receiving = asyncio.ensure_future(client.recieve())
            await until(lambda: len(server.connections) == 2 and lines[-1] == ("dated", "connected"), timeout=15)
            elapsed = loop.time() - started
            assert lines[-3:] == [("dated", "disconnected"), ("dated", "connecting machine..."), ("dated", "connected")]
            receiving.cancel()
            await asyncio.sleep(0)
            await client.ws.close()
            server.connections[0].transport.abort()
            return elapsed

    assert run(main()) < 8


def test_message_that_is_not_json_reconnects_without_reaching_the_handler(lines):
    got = []

    async def garbage(connection):
        await connection.send("not json")
        await connection.wait_closed()

    async def good(connection):
        await connection.send('{"b": [1, "\\u00e9"], "a": null}')
        await connection.wait_closed()

    async def on_message(message):
        got.append(message)

    async def main():
        async with Server(garbage, good) as server:
            client = websocket.AsyncWebsocketClient(server.url, on_message, timeout=5, reconnection_interval=0.05)
            await client.connect()
            receiving = asyncio.ensure_future(client.recieve())
            await until(lambda: got)
            receiving.cancel()
            await asyncio.sleep(0)
            await client.ws.close()

    run(main())
    assert got == [{"b": [1, "é"], "a": None}]
    assert list(got[0]) == ["b", "a"]
    assert ("dated", "disconnected") in lines
    assert not any(kind == "error" for kind, _ in lines)


def test_send_before_connecting_goes_out_once_connected(lines):
    async def main():
        async with Server() as server:
            client = websocket.AsyncWebsocketClient(server.url, ignore, reconnection_interval=0.05)
            sending = asyncio.ensure_future(client.send_json({"op": "hello", "n": [1, 2.5]}))
            await asyncio.sleep(0.3)
            assert not sending.done()
            await client.connect()
            await asyncio.wait_for(sending, 3)
            await until(lambda: server.received)
            with pytest.raises(TypeError):
                await client.send_json({"bad": object()})
            await client.ws.close()
            return server.received

    assert run(main()) == ['{"op": "hello", "n": [1, 2.5]}']


def test_failing_callback_reports_an_error_and_skips_the_rest(lines):
    called = []

    async def failing():
        called.append("A")
        raise ValueError("callback broke")

    async def later():
        called.append("B")

    async def main():
        async with Server() as server:
            client = websocket.AsyncWebsocketClient(server.url, ignore, reconnection_interval=0.05)
            await client.add_connected_callback(failing)
            await client.add_connected_callback(later)
            await client.connect()  # returns after the pause, with the connection open
            assert client.connecting is False
            await client.send_json("still open")
            await until(lambda: server.received)
            await client.ws.close()

    run(main())
    assert called == ["A"]
    assert lines == [
        ("dated", "connecting machine..."),
        ("dated", "connected"),
        ("error", "machine connection error."),
    ]


@pytest.mark.parametrize(
    "data, expected",
    [
        ('{"x": [1, 2.5, null]}', {"x": [1, 2.5, None]}),
        ('{"k": 1}'.encode("utf-16"), {"k": 1}),  # bytes: the encoding shows in the first bytes
        (b'"\xc3\xa9"', "é"),
    ],
)
def test_decode_json(data, expected):
    client = websocket.AsyncWebsocketClient("ws://x", ignore)
    assert run(client.decode_json(data)) == expected


def test_encode_json_is_one_ascii_line():
    client = websocket.AsyncWebsocketClient("ws://x", ignore)
    assert run(client.encode_json({"é": [1, "\U0001F600"], "a": 0.1})) == '{"\\u00e9": [1, "\\ud83d\\ude00"], "a": 0.1}'
