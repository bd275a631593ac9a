"""The interpreter exits while a daemon thread is blocked inside a native call: the process ends
with the script's own status, never an abort (CPython ends such threads with a forced unwind
when they ask for the GIL back). A call of the package leaves by the SystemExit the exit raises in
its waits; a wait it cannot end parks the thread."""
import socket
import pytest

from tests.peers.daemon_exit import assert_exited_cleanly, exit_during

# Each case: the blocking call the daemon thread makes (`probe` is the bridge's test module).
CASES = {
    "sliced sleep": "probe.sleep(30)",
    "native wait without the GIL": "probe.wait_without_gil(1.0)",
    "python wait under a native call": "probe.call(python_wait)",
    "event wait under a native call": "probe.call(lambda: threading.Event().wait(30))",
    "python call in a destructor": "probe.call_in_finalizer(python_wait)",
    "native thread taking the GIL": "probe.native_thread_checks_signals(30)",
    "python wait in a native thread": "probe.native_thread_calls(python_wait)",
    "python wait in a coroutine": "asyncio.run(probe.call_in_coroutine(python_wait))",
    "request retry pause": (
        "HttpRequest(f'http://127.0.0.1:{refused}/x', retry=True, retry_interval=0.2).get()"
    ),
    "child process wait": "system.run_commands(['exec sleep 10 </dev/null >/dev/null 2>&1'])",
    "unanswered request with an abort hook": (
        "system.PUBLIC_IP_CHECK_URL = f'http://127.0.0.1:{silent.getsockname()[1]}/'; system.get_public_ip()"
    ),
    "shared-link download in progress": (
        "os.environ['ORVEX_SHARED_LINK_BASE_URL'] = f'http://127.0.0.1:{trickle.getsockname()[1]}'; "
        "http.download_file_from_google_drive('id', os.path.join(folder, 'file'), 10**9)"
    ),
}


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("call", CASES.values(), ids=CASES.keys())
def test_exit_with_a_daemon_thread_inside_a_native_call(probe, call, tmp_path):
    prelude = (
        f"""
        import asyncio, importlib.util, os, socket, threading, time
        spec = importlib.util.spec_from_file_location("_bridge_probe", {probe.__file__!r})
        probe = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(probe)
        from orvex.__internal.utils import http, system
        from orvex.__internal.utils.http import HttpRequest
        refused = {refused_port()}
        folder = {str(tmp_path)!r}
        silent = socket.create_server(("127.0.0.1", 0))  # takes connections, never answers

        # Sends a reply whose body never ends, a little at a time.
        trickle = socket.create_server(("127.0.0.1", 0))
        def serve():
            peer, _ = trickle.accept()
            peer.recv(65536)
            peer.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 1000000000\\r\\n\\r\\n")
            while True:
                peer.sendall(b"x" * 512)
                time.sleep(0.002)
        threading.Thread(target=serve, daemon=True).start()

        # Gives the GIL up and asks for it back again and again, as Python code that waits does:
        # one of those asks comes while the interpreter finalizes.
        def python_wait():
            while True:
                time.sleep(0.001)

        """
    )
    done = exit_during(prelude, call, settle=0.4)
    assert_exited_cleanly(done)
    assert "left the call" not in done.stdout, done.stderr  # it was blocked when the interpreter exited


@pytest.fixture
def answering_server():
    """An HTTP server that answers every POST with a JSON map, in this process (a daemon thread of
    the program itself could not answer once the program finalizes)."""
    import http.server
    import threading

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            body = b'{"status": "ok"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_a_last_call_of_the_api_after_threads_were_left_behind(probe, answering_server):
    """A thread inside an API call to a server that never answers, another parked at the exit:
    an exit handler that runs after the package's own (registered before the package was loaded)
    calls the API and gets its reply: no lock of theirs stays held, and a stalled server delays
    no other."""
    prelude = f"""
        import atexit, os, time

        def last_call():
            time.sleep(0.3)  # the other thread has parked by now
            from orvex.api import DeepLearningAPI
            reply = DeepLearningAPI.call_api(None, {answering_server!r} + "/set", {{"inference_config": {{}}}})
            print("last call got", reply, flush=True)
        atexit.register(last_call)

        import importlib.util, socket, threading
        spec = importlib.util.spec_from_file_location("_bridge_probe", {probe.__file__!r})
        probe = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(probe)
        from orvex.api import DeepLearningAPI
        silent = socket.create_server(("127.0.0.1", 0))  # takes connections, never answers

        def parks():  # each wait ends by taking the GIL back: once the exit began, it parks there
            while True:
                probe.wait_without_gil(0.1)
        threading.Thread(target=parks, daemon=True).start()
        """
    call = f"DeepLearningAPI.call_api(None, f'http://127.0.0.1:{{silent.getsockname()[1]}}/detect')"
    done = exit_during(prelude, call, settle=0.3, timeout=30)
    assert_exited_cleanly(done)
    assert "last call got ({'status': 'ok'}, 200)" in done.stdout, done.stderr
    assert "left at exit" in done.stdout, done.stderr
