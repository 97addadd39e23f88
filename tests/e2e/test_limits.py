"""Limits that keep one peer from stalling or exhausting the service: oversized relay messages,
inbound floods, request bodies, the connection cap, and a process that survives a vanished
peer."""

import json
import socket
import threading
import time

import support
from support import client_message, relay_event

FB = 7301


def new_display(svc, mariadb, fb=FB):
    return support.new_display(svc, mariadb, fb, "limits")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_oversized_relay_message_is_dropped_and_the_ones_around_it_arrive(svc, mariadb, publish):
    displays = [new_display(svc, mariadb) for _ in range(10)]
    try:
        before = rss_kib(svc.proc.pid)
        size = 5 * 1024 * 1024
        publish(relay_event(0, FB, 2, "small one"))
        publish(relay_event(0, FB, 2, "<" * size))
        publish(relay_event(0, FB, 2, "small two"))
        for _, d in displays:
            assert d.next_message().payload == client_message(2, "small one")
            assert d.next_message().payload == client_message(2, "small two")
        # The envelope is a little longer than the body it carries.
        line = svc.wait_for(lambda r: r.get("msg", "").startswith("Relay message of ")
                            and r.get("level") == "ERROR")
        dropped = int(line["msg"].split()[3])
        assert size < dropped < size + 200
        assert line["msg"].endswith(" bytes dropped: larger than 1048576 bytes")
        # Not held whole, let alone once per display.
        assert rss_kib(svc.proc.pid) - before < 4 * 1024
    finally:
        for _, d in displays:
            d.close()


def test_a_flooding_display_is_held_to_its_rate_and_others_are_not_delayed(
        svc, mariadb, relay, publish):
    cid, flooder = new_display(svc, mariadb)
    _, other = new_display(svc, mariadb)
    try:
        progress = json.dumps({"messageType": 5, "body": json.dumps({"progress": 1})})
        # Another display is served at once while the flood goes on.
        arrived = {}

        def read_other():
            arrived["payload"] = other.next_message(5).payload
            arrived["at"] = time.monotonic()
        reader = threading.Thread(target=read_other, daemon=True)
        reader.start()
        svc.drain()
        lines_before = len(svc.records())
        start = time.monotonic()
        sent = 0
        published_at = None
        while time.monotonic() - start < 5:  # about 1,000 a second
            for _ in range(10):
                flooder.send_text(progress)
                sent += 1
            if published_at is None and time.monotonic() - start >= 2.5:
                published_at = time.monotonic()
                publish(relay_event(0, FB, 2, "still served"))
            time.sleep(0.01)
        elapsed = time.monotonic() - start
        reader.join(5)
        assert arrived.get("payload") == client_message(2, "still served")
        assert arrived["at"] - published_at < 1.0, "the other display waited"

        def published_progress():
            n = 0
            for m in list(relay.messages):
                e = json.loads(m)
                n += e.get("clientID") == cid and (e.get("msg") or {}).get("EventType") == 5
            return n
        support.wait_until(lambda: published_progress() > 0, what="progress published")
        time.sleep(1)  # what was admitted has been published by now
        assert sent > 3000
        # The bucket's 40 and 20 a second while the flood lasts, and one more second for
        # what the service still read after the last send.
        assert published_progress() <= 40 + 20 * (elapsed + 1)
        warn = svc.wait_for(lambda r: r.get("msg") == "Client messages dropped over the rate limit"
                            and r.get("client_id") == cid)
        assert warn["level"] == "WARN" and warn["dropped"] > 0
        assert svc.count(lambda r: r.get("msg") == "Client messages dropped over the rate limit"
                         and r.get("client_id") == cid) <= 2
        # A handful of lines for thousands of messages.
        svc.drain()
        assert len(svc.records()) - lines_before <= 10, svc.log_excerpt()
    finally:
        flooder.close()
        other.close()


def test_request_bodies_over_8_kib_get_413(svc):
    small = support.http_get(svc.port, "/", method="GET")
    assert small.status in (200, 500)  # the health route, whatever Redis says
    with support.Conn(svc.port) as c:
        c.send(f"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: {8 * 1024 + 1}\r\n\r\n".encode())
        r = c.read_response()
        assert r.status == 413
        assert c.closed_by_peer()


def test_connections_over_the_cap_get_503(redis_server, mariadb, start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb, env={"MAX_CONNECTIONS": "5"})
    held = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(5)]
    try:
        # The five are accepted (and count) before the sixth arrives.
        time.sleep(0.5)
        with support.Conn(svc.port) as c:
            r = c.read_response()
            assert r.status == 503
            assert r.header("Connection") == "close"
        line = svc.wait_for(lambda r: r.get("msg") == "Connections refused at the connection limit")
        assert line["level"] == "WARN" and line["limit"] == 5 and line["refused"] >= 1
    finally:
        for s in held:
            s.close()
    # Places come free again.
    support.wait_until(lambda: support.http_get(svc.port, "/").status == 200,
                       what="health answered once the held connections closed")


def test_sigpipe_is_ignored(svc):
    with open(f"/proc/{svc.proc.pid}/status") as f:
        ignored = next(int(l.split()[1], 16) for l in f if l.startswith("SigIgn:"))
    assert ignored & (1 << (13 - 1))
