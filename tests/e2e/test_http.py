"""Routes other than the WebSocket entry: not-found answers, the trailing-slash redirect, the
health route, and the access-log record."""

import json
import time

import pytest

import support
from support import Conn


def _access(svc, path, method="GET"):
    """The access-log record of the one request for path (waits for it)."""
    return svc.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("path") == path
                        and r.get("method") == method)


@pytest.mark.parametrize("method,target", [
    ("GET", "/no/such/path"),
    ("GET", "/slideshow"),
    ("POST", "/slideshow/connect"),
    ("POST", "/"),
    ("PUT", "/slideshow/connect"),
])
def test_not_found_answer(svc, method, target):
    raw = f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
    with Conn(svc.port) as c:
        resp = c.request(raw)
    assert resp.status == 404, resp
    assert resp.body == b"404 page not found"
    assert resp.header("Content-Type").startswith("text/plain")
    rec = _access(svc, target, method)
    assert rec["status"] == 404 and rec["level"] == "WARN" and rec["route"] == ""


def test_head_is_not_found_without_body(svc):
    with Conn(svc.port) as c:
        resp = c.request("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", head_request=True)
        assert resp.status == 404
        # Nothing follows the head: the next answer on the connection starts cleanly.
        nxt = c.request("GET /?after=head HTTP/1.1\r\nHost: x\r\n\r\n")
        assert nxt.status == 200 and nxt.body == b""
    rec = _access(svc, "/", "HEAD")
    assert rec["status"] == 404 and rec["route"] == ""


def test_trailing_slash_redirects_without_access_record(svc):
    with Conn(svc.port) as c:
        resp = c.request("GET /slideshow/connect/ HTTP/1.1\r\nHost: x\r\n\r\n")
        assert resp.status == 301
        assert resp.header("Location") == "/slideshow/connect"
        # A later request on the same connection is logged; the redirect before it is not.
        marker = c.request("GET /?marker=redirect HTTP/1.1\r\nHost: x\r\n\r\n")
        assert marker.status == 200
    svc.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("query_params") == "marker")
    assert not [r for r in svc.records() if r.get("path") == "/slideshow/connect/"]


def test_health_ok_with_redis(svc):
    resp = support.http_get(svc.port, "/?probe=ok")
    assert resp.status == 200
    assert resp.body == b""
    rec = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                       and r.get("query_params") == "probe")
    assert rec["level"] == "INFO" and rec["status"] == 200 and rec["route"] == "/"


def test_health_fails_when_redis_stops(own_redis, mariadb, start_slideshow):
    svc = start_slideshow(redis=own_redis, db=mariadb)
    assert support.http_get(svc.port, "/").status == 200
    own_redis.stop()
    resp = support.http_get(svc.port, "/")
    assert resp.status == 500
    assert resp.body == b""
    rec = svc.wait_msg_prefix("Error connecting to redis. Error ")
    assert rec["level"] == "INFO"
    access = svc.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("status") == 500)
    assert access["level"] == "ERROR" and access["route"] == "/"
    assert svc.alive


def test_access_record_fields_in_order(svc):
    with Conn(svc.port) as c:
        resp = c.request("GET /?b=2&a=1&b=3&=x&&c HTTP/1.1\r\nHost: x\r\n"
                         "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"
                         "User-Agent: e2e-agent/1.0\r\n\r\n")
        assert resp.status == 200
    rec = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                       and r.get("user_agent") == "e2e-agent/1.0")
    line = next(l for l in svc.lines if '"user_agent":"e2e-agent/1.0"' in l)
    keys = support.keys_in_order(line)
    assert keys[:2] == ["time", "level"]
    after_msg = keys[keys.index("msg") + 1:]
    assert after_msg == ["status", "method", "path", "route", "ip", "latency", "user_agent",
                         "query_params"]
    assert rec["status"] == 200 and rec["method"] == "GET" and rec["path"] == "/"
    assert rec["route"] == "/" and rec["ip"] == "203.0.113.7"
    assert rec["query_params"] == "a,b,c"
    assert isinstance(rec["latency"], int) and rec["latency"] > 0
    # Values never reach the log.
    assert "b=2" not in line


@pytest.mark.parametrize("headers,ip", [
    ({"X-Forwarded-For": "198.51.100.9"}, "198.51.100.9"),
    ({"X-Forwarded-For": "not-an-ip, 10.0.0.1", "X-Real-IP": "192.0.2.5"}, "192.0.2.5"),
    ({"X-Forwarded-For": "garbage"}, "127.0.0.1"),
    ({}, "127.0.0.1"),
])
def test_access_record_client_address(svc, headers, ip):
    agent = f"ip-probe-{time.monotonic_ns()}"
    headers = dict(headers, **{"User-Agent": agent})
    assert support.http_get(svc.port, "/", headers=headers).status == 200
    rec = svc.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("user_agent") == agent)
    assert rec["ip"] == ip
    assert "query_params" not in rec


def test_query_names_are_not_decoded(svc):
    assert support.http_get(svc.port, "/?x%20y=1&x+y=2").status == 200
    rec = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                       and r.get("query_params", "").startswith("x%20y"))
    assert rec["query_params"] == "x%20y,x+y"


def test_refused_token_is_logged_at_warn(svc):
    with Conn(svc.port) as c:
        resp = c.request(support.upgrade_request(svc.port, token="nobody-has-this",
                                                 extra=[("User-Agent", "warn-probe")]))
        assert resp.status == 401
    rec = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                       and r.get("user_agent") == "warn-probe")
    assert rec["level"] == "WARN" and rec["status"] == 401 and rec["route"] == "/slideshow/connect"


def test_session_is_logged_when_it_ends(svc, mariadb):
    cid, token = mariadb.add_client("Access display", 41)
    display = support.open_display(svc, token, "Access display",
                                   extra=[("User-Agent", "session-probe"),
                                          ("X-Forwarded-For", "203.0.113.50")])
    opened = time.monotonic()
    time.sleep(0.3)  # the session lasts a known minimum
    # A request's record written while the session is open: every line before it is in.
    probe = f"while-open-{time.monotonic_ns()}"
    assert support.http_get(svc.port, "/", headers={"User-Agent": probe}).status == 200
    svc.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("user_agent") == probe)
    svc.drain()
    assert not [r for r in svc.records() if r.get("user_agent") == "session-probe"]
    display.send_frame(support.OP_CLOSE, b"\x03\xe8")
    assert display.next_message().opcode == support.OP_CLOSE
    display.close()
    rec = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                       and r.get("user_agent") == "session-probe")
    lasted = time.monotonic() - opened
    assert rec["status"] == 200 and rec["level"] == "INFO"
    assert rec["route"] == "/slideshow/connect" and rec["ip"] == "203.0.113.50"
    assert rec["latency"] >= 300_000_000
    assert rec["latency"] <= (lasted + 5) * 1e9
    # Written after the session's own teardown lines.
    records = svc.records()
    teardown = next(i for i, r in enumerate(records)
                    if r.get("msg") == f"Client {cid} disconnecting")
    assert teardown < records.index(rec)


def test_every_line_is_one_json_object(svc):
    support.http_get(svc.port, "/?final=1")
    svc.wait_for(lambda r: r.get("query_params") == "final")
    for line in svc.lines:
        assert isinstance(json.loads(line), dict), line
