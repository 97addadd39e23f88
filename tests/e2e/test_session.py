"""One display's session: the read limit, closing handshakes, the teardown, keepalive."""

import struct
import threading
import time

import pytest

import support
from support import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, open_display

FB = 601


@pytest.fixture
def session(svc, mariadb):
    """A registered display: (id, connection)."""
    name = f"session-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, FB)
    display = open_display(svc, token, name)
    yield cid, display
    display.close()


def _padded(size):
    """A type 2 message of exactly `size` bytes."""
    head, tail = '{"messageType":2,"body":"', '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


def _teardown_in_order(svc, cid, first_prefix):
    """The session's teardown lines appear in this order, after the reader's line."""
    svc.wait_msg(f"Client {cid} disconnecting")
    msgs = svc.msgs()
    first = next(i for i, m in enumerate(msgs) if m.startswith(first_prefix))
    read_side = msgs.index(f"Read side closed for client {cid}. Closing connection")
    gone = msgs.index(f"Client {cid} disconnecting")
    assert first < read_side < gone, msgs[first:gone + 1]


def test_message_of_4096_bytes_is_read(svc, session):
    cid, display = session
    text = _padded(4096)
    assert len(text.encode()) == 4096
    display.send_text(text)
    svc.wait_msg(f"Ignoring message type 2 from slideshow client {cid}")
    # The same in fragments.
    raw = _padded(4096).replace('"messageType":2', '"messageType":4').encode()
    display.send_frame(OP_TEXT, raw[:1000], fin=False)
    display.send_frame(OP_CONT, raw[1000:3000], fin=False)
    display.send_frame(OP_PING, b"between")  # control frames may come between fragments
    display.send_frame(OP_CONT, raw[3000:], fin=True)
    pong = display.read_frame()
    assert (pong.opcode, pong.payload) == (OP_PONG, b"between")
    svc.wait_msg(f"Ignoring message type 4 from slideshow client {cid}")


@pytest.mark.parametrize("frames", [
    [(OP_TEXT, 4097, True)],
    [(OP_TEXT, 2048, False), (OP_CONT, 2049, True)],
    [(OP_BINARY, 4097, True)],
], ids=["one-frame", "fragments", "binary"])
def test_message_over_4096_bytes_is_closed_with_1009(svc, session, frames):
    cid, display = session
    for opcode, size, fin in frames:
        display.send_frame(opcode, b"y" * size, fin=fin)
    close = display.next_message()
    assert close.opcode == OP_CLOSE
    assert close.payload == struct.pack("!H", 1009)  # empty reason
    assert display.closed_by_peer()
    rec = svc.wait_msg_prefix(f"Websocket read error for client {cid}. Error ")
    assert rec["level"] == "ERROR"
    _teardown_in_order(svc, cid, f"Websocket read error for client {cid}. Error ")


@pytest.mark.parametrize("sent,answer,level", [
    (struct.pack("!H", 1000), struct.pack("!H", 1000), "INFO"),
    (struct.pack("!H", 1001) + b"going away", struct.pack("!H", 1001), "INFO"),
    (struct.pack("!H", 1011) + b"oops", struct.pack("!H", 1011), "ERROR"),
    (struct.pack("!H", 3000), struct.pack("!H", 3000), "ERROR"),
    (struct.pack("!H", 4999), struct.pack("!H", 4999), "ERROR"),
    (b"", b"", "ERROR"),                                    # no code: empty answer
    (struct.pack("!H", 1005), 1002, "ERROR"),               # codes a peer may not send
    (struct.pack("!H", 1004), 1002, "ERROR"),
    (struct.pack("!H", 999), 1002, "ERROR"),
    (struct.pack("!H", 5000), 1002, "ERROR"),
    (struct.pack("!H", 1000) + b"\xff\xfe", 1002, "ERROR"),  # reason not UTF-8
    (b"\x03", None, "ERROR"),  # one byte: no code (empty answer) or a protocol error (1002)
])
def test_close_frames_are_answered(svc, session, sent, answer, level):
    cid, display = session
    display.send_frame(OP_CLOSE, sent)
    close = display.next_message()
    assert close.opcode == OP_CLOSE
    if answer is None:
        assert close.payload == b"" or close.close_code == 1002, close
    elif isinstance(answer, int):
        assert close.close_code == answer
        assert len(close.payload) <= 125
    else:
        assert close.payload == answer
    assert display.closed_by_peer()
    if level == "INFO":
        rec = svc.wait_msg_prefix(f"Websocket closed for client {cid}. ")
        first = f"Websocket closed for client {cid}. "
    else:
        rec = svc.wait_msg_prefix(f"Websocket read error for client {cid}. Error ")
        first = f"Websocket read error for client {cid}. Error "
    assert rec["level"] == level
    _teardown_in_order(svc, cid, first)


def test_close_1000_teardown_lines_in_order(svc, session, mariadb, relay):
    cid, display = session
    support.wait_until(lambda: mariadb.online(cid) == 1, what="Online = 1")
    display.send_frame(OP_CLOSE, struct.pack("!H", 1000))
    assert display.next_message().payload == struct.pack("!H", 1000)
    assert display.closed_by_peer()
    _teardown_in_order(svc, cid, f"Websocket closed for client {cid}. ")
    for m in (f"Read side closed for client {cid}. Closing connection",
              f"Client {cid} disconnecting"):
        assert svc.wait_msg(m)["level"] == "INFO"
    relay.wait_exact('{"clientID":%d,"fbID":%d,"msg":{"EventType":1,'
                     '"Message":"{\\"client_id\\":%d,\\"status\\":-1}"}}' % (cid, FB, cid))
    support.wait_until(lambda: mariadb.online(cid) == 0, what="Online = 0")
    access = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                          and r.get("route") == "/slideshow/connect" and r.get("status") == 200)
    assert access["level"] == "INFO"


def test_tcp_drop_without_close_frame_ends_session_with_error(svc, session, mariadb):
    cid, display = session
    display.close()
    rec = svc.wait_msg_prefix(f"Websocket read error for client {cid}. Error ")
    assert rec["level"] == "ERROR"
    _teardown_in_order(svc, cid, f"Websocket read error for client {cid}. Error ")
    support.wait_until(lambda: mariadb.online(cid) == 0, what="Online = 0")


def test_client_ping_is_answered_with_same_payload(svc, session):
    cid, display = session
    for payload in (b"", b"hello", bytes(range(125))):
        display.send_frame(OP_PING, payload)
        pong = display.read_frame()
        assert (pong.opcode, pong.payload, pong.fin) == (OP_PONG, payload, True)


@pytest.mark.slow
def test_silent_client_is_cut_after_30s_and_a_ponging_one_stays(svc, mariadb):
    """Runs both displays side by side: one never answers pings, one does."""
    silent_name, live_name = f"silent-{time.monotonic_ns()}", f"live-{time.monotonic_ns()}"
    silent_id, silent_token = mariadb.add_client(silent_name, FB)
    live_id, live_token = mariadb.add_client(live_name, FB)
    started = time.monotonic()
    silent = open_display(svc, silent_token, silent_name, answer_pings=False)
    live = open_display(svc, live_token, live_name, answer_pings=True)

    live_result = {}

    def keep_live():
        try:
            live.expect_silence(45)  # answers every ping meanwhile
            live_result["pings"] = live.pings
        except Exception as e:  # reported by the main thread
            live_result["error"] = repr(e)

    t = threading.Thread(target=keep_live)
    t.start()
    frames = silent.wait_closed_without_close_frame(timeout=60)
    cut_after = time.monotonic() - started
    t.join(60)

    assert frames == []
    assert silent.pings >= 2  # every 10 s, the first after 10 s
    assert 29 <= cut_after <= 50, cut_after
    rec = svc.wait_msg_prefix(f"Websocket read error for client {silent_id}. Error ")
    assert rec["level"] == "ERROR"
    svc.wait_msg(f"Client {silent_id} disconnecting")

    assert "error" not in live_result, live_result
    assert live_result["pings"] >= 4
    # Still served after 45 s with pongs only.
    live.send_text('{"messageType":2}')
    svc.wait_msg(f"Ignoring message type 2 from slideshow client {live_id}")
    assert not svc.count(lambda r: r.get("msg") == f"Client {live_id} disconnecting")
    live.close()
    silent.close()


@pytest.mark.slow
def test_client_pings_do_not_keep_a_session_alive(svc, mariadb):
    name = f"pinger-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, FB)
    started = time.monotonic()
    display = open_display(svc, token, name, answer_pings=False)
    deadline = started + 60
    closed = False
    while time.monotonic() < deadline:
        try:
            display.send_frame(OP_PING, b"still here")
        except OSError:
            closed = True
            break
        try:
            frame = display.next_message(timeout=2)
            assert frame.opcode == OP_PONG
        except TimeoutError:
            pass
        except EOFError:
            closed = True
            break
    assert closed
    assert 29 <= time.monotonic() - started <= 50
    svc.wait_msg_prefix(f"Websocket read error for client {cid}. Error ")
