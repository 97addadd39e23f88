"""Token admission on GET /slideshow/connect and the WebSocket handshake: answers byte for byte."""

import base64
import os

import pytest

import support
from support import Conn, upgrade_request


@pytest.fixture
def client(mariadb):
    """A display client row of the test's own: (id, token, foodbank)."""
    cid, token = mariadb.add_client(f"Admission display {os.urandom(4).hex()}", 31)
    return cid, token, 31


class AccessLog:
    """Waits for the next access-log record of /slideshow/connect with a given status."""

    def __init__(self, svc, status):
        self.svc, self.status = svc, status
        self.before = svc.count(self._match)

    def _match(self, r):
        return (r.get("msg") == "HTTP request" and r.get("status") == self.status
                and r.get("route") == "/slideshow/connect")

    def next(self):
        return self.svc.wait_count(self._match, self.before + 1)[self.before]


@pytest.mark.parametrize("headers,status", [
    ([], 400),                                   # no token header at all
    ([("slideshowAuth", "")], 400),              # empty
    ([("slideshowAuth", "  \t ")], 400),         # blanks and tabs only
    ([("slideshowAuth", "no-such-token")], 401),
])
def test_token_refusals_have_empty_bodies(svc, headers, status):
    access = AccessLog(svc, status)
    with Conn(svc.port) as c:
        resp = c.request(upgrade_request(svc.port, extra=headers))
    assert resp.status == status, resp
    assert resp.body == b""
    assert resp.header("Content-Length") in (None, "0")
    assert resp.header("Sec-WebSocket-Accept") is None
    assert access.next()["level"] == "WARN"


def test_unknown_token_logs_no_error(svc):
    access = AccessLog(svc, 401)
    with Conn(svc.port) as c:
        resp = c.request(upgrade_request(svc.port, token="unknown-" + os.urandom(4).hex()))
        assert resp.status == 401
    access.next()
    assert not [r for r in svc.records() if r.get("level") == "ERROR"], svc.log_excerpt()


@pytest.mark.parametrize("name", ["slideshowAuth", "SLIDESHOWAUTH", "slideshowauth"])
def test_token_header_name_in_any_case_is_found(svc, client, name):
    cid, token, fb = client
    with Conn(svc.port) as c:
        raw = upgrade_request(svc.port, extra=[(name, token)])
        resp = c.request(raw)
        assert resp.status == 101, resp
    svc.wait_msg(f"Client {cid} for FB {fb} connected!")


def test_upgrade_answer_is_exactly_rfc6455(svc, client):
    cid, token, fb = client
    key = support.ws_key()
    extra = [("Sec-WebSocket-Protocol", "chat, superchat"),
             ("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"),
             ("User-Agent", "display-test")]
    with Conn(svc.port) as c:
        resp = c.request(upgrade_request(svc.port, token=token, extra=extra, key=key))
        assert resp.status_line == "HTTP/1.1 101 Switching Protocols"
        # No subprotocol, no extension, no header of the request middleware.
        assert sorted(resp.header_names()) == ["connection", "sec-websocket-accept", "upgrade"]
        assert resp.header("Upgrade").lower() == "websocket"
        assert resp.header("Connection").lower() == "upgrade"
        assert resp.header("Sec-WebSocket-Accept") == support.ws_accept(key)
        assert c.buf == b""
    svc.wait_msg(f"Client {cid} for FB {fb} connected!")


def _b64(n):
    return base64.b64encode(os.urandom(n)).decode()


REFUSALS = [
    # (id, omit, extra, key, status)
    ("no-connection", ("connection",), [], None, 400),
    ("connection-keepalive", ("connection",), [("Connection", "keep-alive")], None, 400),
    ("no-upgrade", ("upgrade",), [], None, 400),
    ("upgrade-h2c", ("upgrade",), [("Upgrade", "h2c")], None, 400),
    ("no-version", ("sec-websocket-version",), [], None, 400),
    ("version-12", ("sec-websocket-version",), [("Sec-WebSocket-Version", "12")], None, 400),
    ("other-origin", (), [("Origin", "http://evil.example")], None, 403),
    ("other-origin-port", (), [("Origin", "http://127.0.0.1:1")], None, 403),
    ("no-key", ("sec-websocket-key",), [], None, 400),
    ("key-not-base64", (), [], "not base64!!", 400),
    ("key-15-bytes", (), [], _b64(15), 400),
    ("key-17-bytes", (), [], _b64(17), 400),
    # The first failing check decides: version before origin, origin before key.
    ("version-and-origin", ("sec-websocket-version",),
     [("Sec-WebSocket-Version", "8"), ("Origin", "http://evil.example")], None, 400),
    ("origin-and-key", (), [("Origin", "http://evil.example")], "short", 403),
]


@pytest.mark.parametrize("omit,extra,key,status", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_handshake_refusal_answer(svc, client, omit, extra, key, status):
    cid, token, fb = client
    reason = {400: "Bad Request", 403: "Forbidden"}[status]
    def refusal(r):
        return r.get("msg", "").startswith("Failed start websocket connection. Error ")

    def connected(r):
        return r.get("msg") == f"Client {cid} for FB {fb} connected!"

    before = svc.count(refusal)
    access = AccessLog(svc, status)
    with Conn(svc.port) as c:
        resp = c.request(upgrade_request(svc.port, token=token, omit=omit, extra=extra,
                                         key=key or support.ws_key()))
    assert resp.status_line == f"HTTP/1.1 {status} {reason}", resp
    assert resp.header("Sec-Websocket-Version") == "13"
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert resp.header("X-Content-Type-Options") == "nosniff"
    assert resp.body == (reason + "\n").encode()
    assert resp.header("Sec-WebSocket-Accept") is None

    # The refusal is logged as an error; no session is created.
    rec = svc.wait_count(refusal, before + 1)[-1]
    assert rec["level"] == "ERROR"
    assert access.next()["level"] == "WARN"
    assert svc.count(connected) == 0


@pytest.mark.parametrize("host,origin", [
    (None, None),  # no Origin header: accepted
    ("127.0.0.1:{port}", "http://127.0.0.1:{port}"),
    ("localhost:{port}", "https://LOCALHOST:{port}"),  # host compared without regard to case
    ("display.example", "http://Display.Example"),
])
def test_same_origin_or_none_is_upgraded(svc, client, host, origin):
    cid, token, fb = client
    extra = [("Origin", origin.format(port=svc.port))] if origin else []
    with Conn(svc.port) as c:
        resp = c.request(upgrade_request(svc.port, token=token, extra=extra,
                                         host=host.format(port=svc.port) if host else None))
        assert resp.status == 101, resp


def test_bytes_sent_before_the_answer_close_the_connection_without_answer(svc, client):
    cid, token, fb = client
    raw = upgrade_request(svc.port, token=token).encode()
    raw += support.encode_frame(support.OP_TEXT, '{"messageType":2}')
    with Conn(svc.port) as c:
        c.send(raw)
        assert c.read_to_end() == b""
    assert svc.alive


def test_database_down_answers_500_and_logs(redis_server, mariadb, start_slideshow):
    closed = support.free_port()  # nothing listens there
    env = {"HALVERIN_DB_URL": f"tcp(127.0.0.1:{closed})",
           "HALVERIN_READ_DB_URL": f"tcp(127.0.0.1:{closed})"}
    svc = start_slideshow(redis=redis_server, db=mariadb, env=env)
    access = AccessLog(svc, 500)
    with Conn(svc.port) as c:
        resp = c.request(upgrade_request(svc.port, token="any-token"))
    assert resp.status == 500
    assert resp.body == b""
    rec = svc.wait_msg_prefix("Error getting slideshow client via token. Error ")
    assert rec["level"] == "ERROR"
    # The password never shows in the log.
    assert mariadb.env["HALVERIN_DB_PASS"] not in "\n".join(svc.lines)
    assert access.next()["level"] == "ERROR"
    # The service goes on serving.
    assert support.http_get(svc.port, "/").status == 200


def test_admitted_display_with_websockets_library(svc, client):
    """A standard client library connects, receives nothing unasked, and closes cleanly."""
    import asyncio

    import websockets

    cid, token, fb = client

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{svc.port}/slideshow/connect",
                                      extra_headers={"slideshowAuth": token},
                                      open_timeout=support.WAIT, close_timeout=5) as ws:
            await ws.ping()
            await ws.send('{"messageType":2,"body":"hello"}')
            await asyncio.sleep(0)
        return ws.close_code

    assert asyncio.run(run()) == 1000
    svc.wait_msg(f"Ignoring message type 2 from slideshow client {cid}")
    svc.wait_msg_prefix(f"Websocket closed for client {cid}. ")
