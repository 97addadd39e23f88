"""Hostile and broken peers: bytes that are not HTTP, oversized and partial requests, broken
WebSocket framing. None of it may crash the service or disturb another session."""

import os
import socket
import struct
import time

import pytest

import support
from support import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_TEXT, Conn, Display,
                     client_message, open_display, relay_event)

FB = 701


@pytest.fixture(scope="module")
def bystander(svc, mariadb):
    """A display whose session must live through everything in this module."""
    name = f"bystander-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, FB)
    display = open_display(svc, token, name)
    yield cid, display
    display.close()


def _still_fine(svc, bystander, publish):
    assert svc.alive, svc.log_excerpt()
    assert support.http_get(svc.port, "/").status == 200
    cid, display = bystander
    body = f"still served {time.monotonic_ns()}"
    publish(relay_event(cid, FB, 2, body))
    assert display.next_message().payload == client_message(2, body)
    assert not svc.count(lambda r: r.get("msg") == f"Client {cid} disconnecting")


def _send_and_drain(port, data, then_close=True, read_timeout=5.0):
    """Sends data and reads whatever comes back until the server closes or goes quiet."""
    with Conn(port) as c:
        try:
            c.send(data)
        except OSError:
            return b""  # the server may close before taking everything
        try:
            return c.read_to_end(read_timeout)
        except (TimeoutError, OSError):
            return c.buf


GARBAGE = {
    "random-bytes": os.urandom(65536),
    "not-http": b"HELLO THERE\r\n\r\n",
    "tls-client-hello": bytes.fromhex("160301") + os.urandom(200),
    "nul-in-header": b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n",
    "bad-version": b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
    "no-version": b"GET /\r\n\r\n",
    "bad-content-length": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    "two-content-lengths": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                           b"Content-Length: 2\r\n\r\nab",
    "bad-chunk": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"zz\r\nhello\r\n0\r\n\r\n",
    "huge-header": b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 200_000 + b"\r\n\r\n",
    "many-headers": b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(
        b"X-H%d: v\r\n" % i for i in range(5000)) + b"\r\n",
    "huge-url": b"GET /" + b"u" * 200_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    "huge-body": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + b"b" * 100_000,
    "bad-percent": b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    "lf-only": b"GET / HTTP/1.1\nHost: x\n\n",
    "pipelined-then-junk": b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 20 + os.urandom(1000),
}


@pytest.mark.parametrize("name", list(GARBAGE))
def test_garbage_on_the_http_port(svc, bystander, publish, name):
    answer = _send_and_drain(svc.port, GARBAGE[name])
    if answer:
        # Anything that comes back is HTTP.
        assert answer.startswith(b"HTTP/1.1 "), answer[:200]
    _still_fine(svc, bystander, publish)


def test_huge_header_is_refused_not_served(svc, bystander, publish):
    answer = _send_and_drain(svc.port, GARBAGE["huge-header"])
    assert answer == b"" or answer.split(b" ")[1] in (b"400", b"413", b"431"), answer[:200]


@pytest.mark.parametrize("part", [
    b"GET / HTTP/1.1\r\nHost: x\r\n",             # headers never finished
    b"GET /slideshow/con",                         # request line cut
    b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort",  # body cut
])
def test_partial_requests_left_open_or_cut(svc, bystander, publish, part):
    held = []
    for _ in range(20):
        c = Conn(svc.port)
        c.send(part)
        held.append(c)
    cut = Conn(svc.port)
    cut.send(part)
    cut.close()
    try:
        _still_fine(svc, bystander, publish)
        # Admission still works while the partial requests wait.
        with Conn(svc.port) as c:
            assert c.request(support.upgrade_request(svc.port, token="nope")).status == 401
    finally:
        for c in held:
            c.close()
    _still_fine(svc, bystander, publish)


def test_many_idle_connections(svc, bystander, publish):
    held = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(300)]
    try:
        _still_fine(svc, bystander, publish)
    finally:
        for s in held:
            s.close()
    _still_fine(svc, bystander, publish)


# Frames that break RFC 6455: each is answered with close 1002 and the connection ends.
VIOLATIONS = {
    "rsv1-set": [dict(opcode=OP_TEXT, payload=b"{}", rsv=4)],
    "rsv3-set": [dict(opcode=OP_TEXT, payload=b"{}", rsv=1)],
    "unknown-opcode-3": [dict(opcode=3, payload=b"x")],
    "unknown-opcode-11": [dict(opcode=11, payload=b"x")],
    "unmasked": [dict(opcode=OP_TEXT, payload=b"{}", masked=False)],
    "fragmented-ping": [dict(opcode=OP_PING, payload=b"p", fin=False)],
    "long-ping": [dict(opcode=OP_PING, payload=b"p" * 126)],
    "long-close": [dict(opcode=OP_CLOSE, payload=struct.pack("!H", 1000) + b"r" * 124)],
    "continuation-first": [dict(opcode=OP_CONT, payload=b"x")],
    "data-inside-fragments": [dict(opcode=OP_TEXT, payload=b"{", fin=False),
                              dict(opcode=OP_TEXT, payload=b"}")],
    "binary-inside-text": [dict(opcode=OP_TEXT, payload=b"{", fin=False),
                           dict(opcode=OP_BINARY, payload=b"}")],
}


@pytest.mark.parametrize("name", list(VIOLATIONS))
def test_framing_violations_close_with_1002(svc, bystander, publish, mariadb, name):
    cname = f"violator-{name}-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(cname, FB)
    display = open_display(svc, token, cname)
    try:
        for frame in VIOLATIONS[name]:
            display.send_frame(**frame)
        close = display.next_message()
        assert close.opcode == OP_CLOSE, close
        assert close.close_code == 1002
        assert len(close.payload) <= 125
        assert display.closed_by_peer()
    finally:
        display.close()
    rec = svc.wait_msg_prefix(f"Websocket read error for client {cid}. Error ")
    assert rec["level"] == "ERROR"
    svc.wait_msg(f"Client {cid} disconnecting")
    _still_fine(svc, bystander, publish)


@pytest.mark.parametrize("announced", [2**63 - 1, 2**32, 70000])
def test_absurd_frame_lengths_close_with_1009(svc, bystander, publish, mariadb, announced):
    cname = f"liar-{announced}-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(cname, FB)
    display = open_display(svc, token, cname)
    try:
        display.send_frame(OP_TEXT, b"tiny", announced=announced)
        close = display.next_message()
        assert close.opcode == OP_CLOSE
        assert close.payload == struct.pack("!H", 1009)
    finally:
        display.close()
    svc.wait_msg(f"Client {cid} disconnecting")
    _still_fine(svc, bystander, publish)


def test_garbage_after_the_upgrade_and_abrupt_drops(svc, bystander, publish, mariadb):
    for i in range(10):
        cname = f"dropper-{i}-{time.monotonic_ns()}"
        cid, token = mariadb.add_client(cname, FB)
        d = Display(svc.port, token)
        assert d.upgraded
        if i % 2:
            d.send(os.urandom(3000))
        else:
            d.send(support.encode_frame(OP_TEXT, b"half a frame" * 100)[:500])
        # Reset instead of a clean FIN.
        d.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        d.close()
    _still_fine(svc, bystander, publish)


def test_many_messages_from_one_display_do_not_starve_others(svc, bystander, publish, mariadb):
    cname = f"chatty-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(cname, FB)
    chatty = open_display(svc, token, cname)
    sent = 2000
    try:
        burst = b"".join(support.encode_frame(OP_TEXT, b"junk %d" % i) for i in range(sent))
        chatty.send(burst)
        _still_fine(svc, bystander, publish)
    finally:
        chatty.close()
    # Each message is handled (an unreadable line) or dropped over the rate limit and counted
    # in a warning; the last warning comes as the session ends.
    def handled():
        return svc.count(lambda r: r.get("msg", "").startswith(
            f"Unreadable message from slideshow client {cid}. "))

    def dropped():
        return sum(r["dropped"] for r in svc.records()
                   if r.get("msg") == "Client messages dropped over the rate limit"
                   and r.get("client_id") == cid)

    support.wait_until(lambda: handled() + dropped() >= sent, what="every message accounted for")
    assert handled() + dropped() == sent
    # A full bucket of 40 is handled at once; at 20 a second, reaching half would take 48 s.
    assert 40 <= handled() <= sent // 2
    assert all(r["level"] == "WARN" for r in svc.records()
               if r.get("msg") == "Client messages dropped over the rate limit")
    _still_fine(svc, bystander, publish)
