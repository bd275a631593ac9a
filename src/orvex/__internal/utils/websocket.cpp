// orvex.__internal.utils.websocket: AsyncWebsocketClient, the machine's long-lived WebSocket
// connection to the platform, reconnecting without limit. The transport is the Python
// `websockets` library, awaited from C++ coroutines on the caller's event loop.
#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"
#include "bridge/coro.hpp"
#include "bridge/json.hpp"

#include <optional>
#include <string>

namespace b = orvex::bridge;
using b::Coroutine;

namespace {

constexpr const char* kModule = "orvex.__internal.utils.websocket";
constexpr double kSendRetryInterval = 1;
// The closing handshake's limit: a peer that sent its close frame and keeps the TCP connection
// open is cut off after this long, and the client reconnects.
constexpr double kCloseTimeout = 3;

nb::object module() { return b::import(kModule); }
nb::object asyncio() { return b::import("asyncio"); }

void dated(const std::string& text) { b::state(module(), "log").attr("dated")(nb::str(text.data(), text.size())); }

void dated_error(const std::string& text) {
    b::state(module(), "log").attr("dated_error")(nb::str(text.data(), text.size()));
}

nb::object sleep(nb::handle seconds) { return asyncio().attr("sleep")(seconds); }

void init(nb::handle self, nb::object uri, nb::object on_message, nb::object timeout, nb::object reconnection_interval,
          nb::object with_auth, nb::object query_params) {
    self.attr("uri") = uri;
    self.attr("on_message") = on_message;
    self.attr("timeout") = timeout;
    self.attr("reconnection_interval") = reconnection_interval;
    self.attr("query_params") = query_params;  // the caller's map itself; never changed here
    self.attr("connecting") = false;
    self.attr("connected_callbacks") = nb::list();
    if (b::truthy(with_auth)) self.attr("_AsyncWebsocketClient__add_auth_token_to_query_params")();
}

void add_auth_token_to_query_params(nb::handle self) {
    nb::object module_ = module();
    if (b::assertions_enabled() &&
        !b::truthy(b::state(module_, "accounts_persistance").attr("at_least_one_exists")()))
        b::raise(PyExc_AssertionError, "you are not logged in");
    nb::object token = b::state(module_, "user_auth").attr("get_authorization_token")();
    // A new map: a caller's "token" key keeps its place, else the token comes last.
    nb::object params = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(self.attr("query_params"));
    params["token"] = token;
    self.attr("query_params") = params;
}

std::string query_string(nb::handle self) {
    std::string text;
    nb::object params = self.attr("query_params");
    for (nb::handle key : params) {
        text += text.empty() ? "?" : "&";
        text += b::str(key) + "=" + b::str(params[key]);
    }
    return text;
}

Coroutine add_connected_callback(nb::object self, nb::object callback) {
    self.attr("connected_callbacks").attr("append")(callback);
    co_return nb::none();
}

// The library's connection, but a closing handshake begun by the peer also ends within the
// close time-out: the library waits for the peer to end the TCP connection only while it sends
// itself, and a receive would wait on.
nb::object connection_class() {
    nb::module_ module_ = nb::borrow<nb::module_>(module());
    if (nb::hasattr(module_, "_ClosingConnection")) return module_.attr("_ClosingConnection");
    nb::object base = b::import("websockets.asyncio.client").attr("ClientConnection");
    nb::object data_received = nb::cpp_function(
        [base](nb::handle self, nb::handle data) {
            base.attr("data_received")(self, data);
            nb::object deadline = self.attr("close_deadline");
            if (deadline.is_none() || nb::hasattr(self, "_close_timer")) return;
            // A weak reference: the timer the connection holds must not hold it.
            nb::object weak = b::import("weakref").attr("ref")(self);
            nb::object cut_off = nb::cpp_function(
                [weak] {
                    nb::object connection = weak();
                    if (connection.is_none()) return;
                    nb::object closed = b::import("websockets.protocol").attr("State").attr("CLOSED");
                    if (connection.attr("state").equal(closed)) return;
                    connection.attr("set_connection_exc")(
                        b::import("builtins").attr("TimeoutError")("timed out while closing connection"));
                    connection.attr("transport").attr("abort")();
                },
                nb::name("cut_off"));
            self.attr("_close_timer") = self.attr("loop").attr("call_at")(deadline, cut_off);
        },
        nb::name("data_received"), nb::arg("self"), nb::arg("data"));
    return b::define_class(module_, "_ClosingConnection", {{"data_received", data_received}}, base);
}

Coroutine connect(nb::object self) {
    nb::object websockets = b::import("websockets");
    // From the second failure in a row on, the line says why.
    for (long failures = 1;; ++failures) {
        bool opened = false;
        std::string cause;
        try {
            std::string address = b::str(self.attr("uri")) + query_string(self);
            dated("connecting machine...");
            self.attr("connecting") = true;
            // Keep-alive pings off: the receive loop probes a silent connection itself.
            nb::object ws = co_await websockets.attr("connect")(
                nb::str(address.c_str()), nb::arg("ping_interval") = nb::none(),
                nb::arg("open_timeout") = self.attr("timeout"), nb::arg("close_timeout") = kCloseTimeout,
                nb::arg("create_connection") = connection_class());
            self.attr("ws") = ws;
            self.attr("connecting") = false;
            opened = true;
            dated("connected");
            nb::object callbacks = self.attr("connected_callbacks");
            for (Py_ssize_t i = 0; i < PyList_Size(callbacks.ptr()); ++i) {
                nb::object callback = callbacks[i];
                co_await callback();
            }
            co_return nb::none();
        } catch (nb::python_error& error) {
            if (b::must_pass(error)) throw;  // cancellation, interrupt: leave at once
            if (failures >= 2) cause = " (" + b::failure_cause(error) + ")";
        }
        dated_error("machine connection error" + cause + ".");
        self.attr("connecting") = false;
        co_await sleep(self.attr("reconnection_interval"));
        if (opened) co_return nb::none();  // the connection stays; later callbacks are skipped
    }
}

Coroutine on_disconnect(nb::object self) {
    dated("disconnected");
    std::optional<std::string> close_error;
    try {
        nb::object ws = self.attr("ws");
        nb::object closed = b::import("websockets.protocol").attr("State").attr("CLOSED");
        if (!ws.attr("state").equal(closed)) co_await ws.attr("close")();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        close_error = b::str(error.value());
    }
    if (close_error) dated_error("error when closing websocket: " + *close_error);
    co_await sleep(self.attr("reconnection_interval"));
    co_await self.attr("connect")();
    co_return nb::none();
}

Coroutine send_json(nb::object self, nb::object content) {
    nb::object text = co_await self.attr("encode_json")(content);
    for (;;) {
        bool sent = false;
        // Any failure, a missing or lost connection included, means: wait and send again, on
        // whatever connection `ws` holds by then.
        try {
            co_await self.attr("ws").attr("send")(text);
            sent = true;
        } catch (nb::python_error& error) {
            if (b::must_pass(error)) throw;  // cancellation, interrupt: leave at once
        }
        if (sent) co_return nb::none();
        co_await sleep(nb::float_(kSendRetryInterval));
    }
}

Coroutine recieve(nb::object self) {
    nb::object wait_for = asyncio().attr("wait_for");
    nb::object timeout_error = asyncio().attr("TimeoutError");
    nb::object closed_error = b::import("websockets.exceptions").attr("ConnectionClosed");
    for (;;) {
        enum { next, probe, reconnect } then = next;
        try {
            nb::object message = co_await wait_for(self.attr("ws").attr("recv")(), self.attr("timeout"));
            nb::object decoded = co_await self.attr("decode_json")(message);
            co_await self.attr("on_message")(decoded);
        } catch (nb::python_error& error) {
            if (b::must_pass(error)) throw;  // cancellation, interrupt: leave at once
            // Silence, a closed connection or an I/O error may be a live connection: ask it.
            then = error.matches(timeout_error) || error.matches(closed_error) || error.matches(PyExc_OSError)
                       ? probe
                       : reconnect;
        }
        if (then == next) continue;
        if (then == probe) {
            bool answered = false;
            try {
                nb::object pong = co_await self.attr("ws").attr("ping")();
                co_await wait_for(pong, self.attr("timeout"));
                answered = true;
            } catch (nb::python_error& error) {
                if (b::must_pass(error)) throw;  // cancellation, interrupt: leave at once
            }
            if (answered) continue;
        }
        // Another task's connection attempt will bring a new connection: start none here.
        if (!b::truthy(self.attr("connecting"))) co_await self.attr("on_disconnect")();
    }
}

Coroutine decode_json(nb::object text_data) {
    if (PyBytes_Check(text_data.ptr()) || PyByteArray_Check(text_data.ptr())) {
        // As json.loads does for bytes: UTF-8, or UTF-16/32 when the first bytes show it.
        nb::object encoding = b::import("json").attr("detect_encoding")(text_data);
        text_data = text_data.attr("decode")(encoding, "surrogatepass");
    } else if (!PyUnicode_Check(text_data.ptr())) {
        b::raise(PyExc_TypeError, std::string("the JSON object must be str, bytes or bytearray, not ") +
                                      Py_TYPE(text_data.ptr())->tp_name);
    }
    co_return b::json_loads(b::str(text_data));
}

Coroutine encode_json(nb::object content) {
    std::string text = b::json_dumps(content);
    co_return nb::str(text.data(), text.size());
}

}  // namespace

NB_MODULE(websocket, m) {
    m.attr("accounts_persistance") = b::import("orvex.__internal.data.persistance.accounts");
    m.attr("user_auth") = b::import("orvex.__internal.data.user.authentication");
    m.attr("log") = b::import("orvex.__internal.utils.log");

    constexpr const char* kClass = "AsyncWebsocketClient";
    b::define_class(
        m, kClass,
        {
            b::method("__init__", init, nb::arg("self"), nb::arg("uri").none(), nb::arg("on_message").none(),
                      nb::arg("timeout").none() = 300, nb::arg("reconnection_interval").none() = 5,
                      nb::arg("with_auth").none() = false, nb::arg("query_params").none() = nb::dict()),
            b::method("__add_auth_token_to_query_params", add_auth_token_to_query_params, nb::arg("self")),
            b::method(
                "__get_query_string",
                [](nb::handle self) {
                    std::string text = query_string(self);
                    return nb::str(text.data(), text.size());
                },
                nb::arg("self")),
            b::coroutine_method(
                kClass, "add_connected_callback",
                [](nb::object self, nb::object callback) { return add_connected_callback(self, callback); },
                nb::arg("self"), nb::arg("connected_callback").none()),
            b::coroutine_method(
                kClass, "connect", [](nb::object self) { return connect(self); }, nb::arg("self")),
            b::coroutine_method(
                kClass, "on_disconnect", [](nb::object self) { return on_disconnect(self); }, nb::arg("self")),
            b::coroutine_method(
                kClass, "send_json", [](nb::object self, nb::object content) { return send_json(self, content); },
                nb::arg("self"), nb::arg("content").none()),
            b::coroutine_method(
                kClass, "recieve", [](nb::object self) { return recieve(self); }, nb::arg("self")),
            b::coroutine_method(
                kClass, "decode_json", [](nb::object, nb::object text_data) { return decode_json(text_data); },
                nb::arg("self"), nb::arg("text_data").none()),
            b::coroutine_method(
                kClass, "encode_json", [](nb::object, nb::object content) { return encode_json(content); },
                nb::arg("self"), nb::arg("content").none()),
        });
}
