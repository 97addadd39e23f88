"""Metrics and logs as the built service exports them to an OTLP/gRPC collector: the service's
own instruments and the HTTP request metrics over a session's life, cumulative across
collections; log export below the console's level; the final flush at stop, with a collector
that answers and with one that does not."""

import os

import pytest

import support
from support import TEMPORALITY_CUMULATIVE, open_display, relay_event

SERVICE_NAME = "vantelo_slideshow_socket"  # the default
FB = 71
DURATION_BOUNDS = [0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10]
COUNTERS = {
    "slideshow.connections.opened": "Slideshow client WebSocket connections accepted",
    "slideshow.connections.closed": "Slideshow client WebSocket connections closed, by reason",
    "slideshow.messages.sent": "Messages queued to a slideshow client",
    "slideshow.relay.received": "Messages received from the monolith over the Redis relay",
}
LIVE = "slideshow.connections.live"
HTTP_METRICS = {"http.server.request.duration": "s", "http.server.request.body.size": "By",
                "http.server.response.body.size": "By"}


def _points(collection, name, **attrs):
    """The points of metric `name` whose attributes include attrs."""
    metric = collection["metrics"].get(name)
    if metric is None:
        return []
    return [p for p in metric["points"]
            if all(p["attributes"].get(k) == v for k, v in attrs.items())]


def _value(collection, name, **attrs):
    points = _points(collection, name, **attrs)
    return points[0]["value"] if len(points) == 1 else None


def _route_point(collection, name, route):
    points = _points(collection, name, **{"http.route": route})
    return points[0] if len(points) == 1 else None


def test_session_relay_and_request_metrics(redis_server, mariadb, otlp_sink, start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb,
                          env=support.telemetry_env(otlp_sink.endpoint,
                                                    OTEL_SERVICE_INSTANCE_ID="metrics-e2e"))
    otlp_sink.wait_collection(lambda c: _value(c, LIVE) == 0)

    assert support.http_get(svc.port, "/").status == 200
    name = f"Metered display {os.urandom(4).hex()}"
    cid, token = mariadb.add_client(name, FB)
    display = open_display(svc, token, name)
    redis_server.client().publish(support.RELAY_CHANNEL, relay_event(cid, FB, 2, "counted"))
    assert display.next_message().payload == support.client_message(2, "counted")

    # While the session is open it is live, and the relay event was queued to it once.
    otlp_sink.wait_collection(lambda c: _value(c, LIVE) == 1
                              and _value(c, "slideshow.connections.opened") == 1
                              and _value(c, "slideshow.messages.sent") == 1
                              and (_value(c, "slideshow.relay.received") or 0) >= 1)

    display.send_frame(support.OP_CLOSE, b"\x03\xe8")
    assert display.next_message().opcode == support.OP_CLOSE
    display.close()
    svc.wait_msg(f"Client {cid} disconnecting")
    first_index, first = otlp_sink.wait_collection(
        lambda c: _value(c, "slideshow.connections.closed", reason="handler_returned") == 1
        and _route_point(c, "http.server.request.duration", "/slideshow/connect"))

    # The service's own instruments.
    for metric_name, description in COUNTERS.items():
        metric = first["metrics"][metric_name]
        assert metric["scope"] == "vantelo_slideshow_socket"
        assert metric["description"] == description
        assert metric["unit"] == ""
        assert metric["kind"] == "sum" and metric["monotonic"]
        assert metric["temporality"] == TEMPORALITY_CUMULATIVE
    assert _value(first, "slideshow.connections.opened") == 1
    closed = first["metrics"]["slideshow.connections.closed"]["points"]
    assert [p["attributes"] for p in closed] == [{"reason": "handler_returned"}]
    assert _value(first, "slideshow.messages.sent") == 1
    assert _value(first, "slideshow.messages.dropped") in (None, 0)
    assert _value(first, "slideshow.relay.received") >= 1
    live = first["metrics"][LIVE]
    assert live["kind"] == "gauge" and live["points"][0]["attributes"] == {}
    assert _value(first, LIVE) == 1  # ended, not yet swept

    # The request metrics of the health request and of the whole session.
    for metric_name, unit in HTTP_METRICS.items():
        metric = first["metrics"][metric_name]
        assert metric["kind"] == "histogram" and metric["unit"] == unit, metric_name
        assert metric["temporality"] == TEMPORALITY_CUMULATIVE
        for route in ("/", "/slideshow/connect"):
            point = _route_point(first, metric_name, route)
            assert point is not None, (metric_name, route, metric["points"])
            assert point["attributes"] == {
                "http.request.method": "GET", "url.scheme": "http",
                "server.address": SERVICE_NAME, "server.port": svc.port,
                "network.protocol.name": "http", "network.protocol.version": "1.1",
                "http.response.status_code": 200, "http.route": route}
            assert point["count"] >= 1
            assert sum(point["bucket_counts"]) == point["count"]
    duration = _route_point(first, "http.server.request.duration", "/slideshow/connect")
    assert duration["bounds"] == DURATION_BOUNDS
    assert duration["count"] == 1 and duration["sum"] > 0
    assert _route_point(first, "http.server.response.body.size", "/")["sum"] == 0  # empty body

    want = {"service.name": SERVICE_NAME, "service.version": "unknown",
            "deployment.environment": "production", "service.instance.id": "metrics-e2e"}
    assert {k: first["resource"].get(k) for k in want} == want

    # Cumulative: a later collection, after more requests, only grows, from the same start.
    health_before = _route_point(first, "http.server.request.duration", "/")["count"]
    for _ in range(2):
        assert support.http_get(svc.port, "/").status == 200
    _, second = otlp_sink.wait_collection(
        lambda c: _route_point(c, "http.server.request.duration", "/")["count"]
        >= health_before + 2, after=first_index)
    for metric_name, metric in first["metrics"].items():
        if metric["kind"] == "gauge":
            continue
        for point in metric["points"]:
            later = _points(second, metric_name, **point["attributes"])
            assert len(later) == 1, (metric_name, point["attributes"])
            assert later[0]["start"] == point["start"], metric_name
            assert later[0]["time"] > point["time"], metric_name
            if metric["kind"] == "sum":
                assert later[0]["value"] >= point["value"], metric_name
            else:
                assert later[0]["count"] >= point["count"], metric_name
                assert later[0]["sum"] >= point["sum"], metric_name
    assert _value(second, "slideshow.connections.opened") == 1
    assert _value(second, "slideshow.connections.closed", reason="handler_returned") == 1


def test_info_records_are_exported_below_the_console_level(redis_server, otlp_sink,
                                                           start_slideshow):
    # LOG_LEVEL=ERROR; the directory is unreachable, so admission fails with an ERROR.
    dead = support.free_port()
    svc = start_slideshow(redis=redis_server, env=dict(
        support.telemetry_env(otlp_sink.endpoint), LOG_LEVEL="ERROR",
        HALVERIN_DB_USER="nobody", HALVERIN_DB_PASS="pw", HALVERIN_DB_URL=f"tcp(127.0.0.1:{dead})",
        HALVERIN_DB_SCHEMA="none"))
    ok_trace, warn_trace = support.random_trace_id(), support.random_trace_id()
    headers = {"traceparent": support.traceparent(ok_trace, support.random_span_id()),
               "User-Agent": "level-ok"}
    assert support.http_get(svc.port, "/", headers=headers).status == 200
    headers = {"traceparent": support.traceparent(warn_trace, support.random_span_id()),
               "User-Agent": "level-warn"}
    assert support.http_get(svc.port, "/nowhere", headers=headers).status == 404
    with support.Conn(svc.port) as c:
        resp = c.request(support.upgrade_request(svc.port, token="some-token",
                                                 extra=[("User-Agent", "level-error")]))
    assert resp.status == 500

    def access(agent):
        return otlp_sink.wait_log(lambda r: r["body"] == "HTTP request"
                                  and r["attributes"].get("user_agent") == agent)

    started = otlp_sink.wait_log(lambda r: r["body"] == "Structured logging initialized")
    assert started["severity_number"] == 9 and started["severity_text"] == "INFO"
    assert started["attributes"]["level"] == "ERROR"
    assert started["attributes"]["otlp_logs_enabled"] is True
    assert started["resource"].get("service.instance.id")
    assert started["scope"] == "slideshowSocket"

    ok = access("level-ok")
    assert ok["severity_number"] == 9 and ok["severity_text"] == "INFO"
    assert ok["attributes"]["status"] == 200
    assert ok["attributes"]["trace_id"] == ok_trace
    assert ok["trace_id"] == ""  # the access log passes no context; its ids are attributes
    warn = access("level-warn")
    assert warn["severity_number"] == 13 and warn["attributes"]["trace_id"] == warn_trace
    error = access("level-error")
    assert error["severity_number"] == 17 and error["attributes"]["status"] == 500
    # An error-log line is exported as it is written to the console.
    failure = otlp_sink.wait_log(lambda r: str(r["body"]).startswith(
        "Error getting slideshow client via token. Error "))
    assert failure["severity_number"] == 17

    # The console shows ERROR and above only.
    console = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                           and r.get("user_agent") == "level-error")
    assert console["level"] == "ERROR"
    svc.drain()
    assert svc.records() and all(r["level"] == "ERROR" for r in svc.records()), svc.log_excerpt()
    assert svc.count(lambda r: r.get("msg", "").startswith("Error getting slideshow client")) == 1


def test_stop_flushes_what_is_still_queued(redis_server, otlp_sink, start_slideshow):
    # Nothing would leave before a minute: only the stop sends it.
    svc = start_slideshow(redis=redis_server, env=support.telemetry_env(
        otlp_sink.endpoint, OTEL_BSP_SCHEDULE_DELAY="60000", OTEL_BLRP_SCHEDULE_DELAY="60000",
        OTEL_METRIC_EXPORT_INTERVAL="60000"))
    assert support.http_get(svc.port, "/", headers={"User-Agent": "flushed"}).status == 200
    svc.wait_for(lambda r: r.get("user_agent") == "flushed")
    assert not otlp_sink.requests

    assert svc.stop(timeout=support.TELEMETRY_SHUTDOWN_DEADLINE + support.STOP_MARGIN + 30) == 0
    span = otlp_sink.wait_span(lambda s: s["attributes"].get("user_agent.original") == "flushed")
    assert span["name"] == "GET /"
    stop = otlp_sink.wait_log(lambda r: r["body"] == "Shutting down")
    assert stop["attributes"] == {"signal": "terminated"}
    _, collection = otlp_sink.wait_collection(
        lambda c: _route_point(c, "http.server.request.duration", "/"))
    assert _value(collection, LIVE) == 0
    assert "Telemetry shutdown failed" not in svc.msgs()


@pytest.mark.slow
def test_stop_with_a_collector_that_never_answers(redis_server, otlp_sink, start_slideshow):
    otlp_sink.command("hang")
    svc = start_slideshow(redis=redis_server, env=support.telemetry_env(
        otlp_sink.endpoint, **support.LONG_EXPORT_TIMEOUTS))
    assert support.http_get(svc.port, "/").status == 200
    otlp_sink.wait(lambda: otlp_sink.of("logs") and otlp_sink.of("traces"),
                   what="export attempts")

    # The held exports would last two minutes: only the shutdown deadline ends them.
    support.assert_stops_by_the_shutdown_deadline(svc)
    failures = [r for r in svc.records() if r.get("msg") == "Telemetry shutdown failed"]
    assert failures, svc.log_excerpt()
    for rec in failures:
        assert rec["level"] == "ERROR" and rec["error"]
    msgs = svc.msgs()
    assert msgs.index("Shutting down") < msgs.index("Telemetry shutdown failed")
