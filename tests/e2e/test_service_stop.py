"""Stopping: SIGTERM with displays connected, and an HTTP server that cannot listen."""

import signal
import socket
import time

import pytest

import support
from support import open_display


def test_sigterm_with_displays_connected_exits_zero(redis_server, mariadb, start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb)
    displays = []
    ids = []
    for i in range(3):
        name = f"stopper-{i}-{time.monotonic_ns()}"
        cid, token = mariadb.add_client(name, 801)
        displays.append(open_display(svc, token, name))
        ids.append(cid)
    for cid in ids:
        support.wait_until(lambda: mariadb.online(cid) == 1, what="Online = 1")

    assert svc.stop(signal.SIGTERM) == 0
    stops = [r for r in svc.records() if r.get("msg") == "Shutting down"]
    assert len(stops) == 1 and stops[0]["signal"] == "terminated" and stops[0]["level"] == "INFO"

    # The connections end with the process: no close frame, no teardown of the sessions.
    for d in displays:
        assert d.wait_closed_without_close_frame() == []
        d.close()
    msgs = svc.msgs()
    for cid in ids:
        assert f"Client {cid} disconnecting" not in msgs
        assert mariadb.online(cid) == 1  # nobody is marked offline at stop


def _occupied_port():
    """A socket listening on every interface; its port cannot be bound again."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
    s.listen(1)
    return s


@pytest.mark.parametrize("kind", ["in-use", "bare-number"])
def test_server_that_cannot_listen_stops_the_service(start_service, kind):
    blocker = _occupied_port() if kind == "in-use" else None
    try:
        port = blocker.getsockname()[1] if blocker else support.free_port()
        value = f":{port}" if kind == "in-use" else str(port)
        svc = start_service(env={"port": value, "redisAddr": None, "redisClusterAddrs": None})
        code = svc.wait_exit(timeout=30)
        assert code == 0
        errors = [r for r in svc.records()
                  if r.get("msg") == "Shutting down: HTTP server stopped on its own"]
        assert len(errors) == 1, svc.log_excerpt()
        assert errors[0]["level"] == "ERROR"
        assert set(errors[0]) <= {"time", "level", "source", "msg"}
        # Why, first: the address as configured and the system's own error.
        why = [r for r in svc.records() if r.get("msg") == "HTTP server could not listen"]
        assert len(why) == 1 and why[0]["level"] == "ERROR", svc.log_excerpt()
        assert why[0]["address"] == value
        assert ("in use" in why[0]["error"]) if kind == "in-use" else why[0]["error"], why
        assert svc.records().index(why[0]) < svc.records().index(errors[0])
        if kind == "bare-number":
            with pytest.raises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
    finally:
        if blocker:
            blocker.close()
