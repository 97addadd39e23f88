"""Request spans as the built service exports them to an OTLP/gRPC collector: names, attributes
and statuses, outcome sampling, the incoming trace context, the resource; tracing switched off;
a collector that hangs or is gone; malformed trace headers."""

import os

import pytest

import support
from support import (SPAN_KIND_SERVER, STATUS_ERROR, STATUS_UNSET, Conn, random_span_id,
                     random_trace_id, traceparent)

SERVICE_NAME = "slideshow-e2e"
IDENTITY = {
    "OTEL_SERVICE_NAME": SERVICE_NAME,
    "OTEL_SERVICE_VERSION": "9.8.7",
    "APP_ENV": "e2e",
    "OTEL_SERVICE_INSTANCE_ID": "e2e-instance-1",
}
# The second half of a trace id decides the success sampling: at rate 0.5 the first passes,
# the second never does.
KEPT_HALF, DROPPED_HALF = "0000000000000001", "ffffffffffffffff"


@pytest.fixture(scope="module")
def sink(module_otlp_sink):
    return module_otlp_sink


@pytest.fixture(scope="module")
def svc(redis_server, mariadb, sink, start_module_slideshow):
    """Exports every span (success sample rate 1)."""
    return start_module_slideshow(redis=redis_server, db=mariadb,
                                  env=support.telemetry_env(sink.endpoint, **IDENTITY))


def _agent():
    return f"e2e-{os.urandom(6).hex()}"


def _by_agent(agent):
    return lambda s: s["attributes"].get("user_agent.original") == agent


def _access(svc, agent):
    return svc.wait_for(lambda r: r.get("msg") == "HTTP request" and r.get("user_agent") == agent)


def test_health_span_names_route_and_carries_request_attributes(svc, sink):
    agent = _agent()
    resp = support.http_get(svc.port, "/?probe=1", headers={"User-Agent": agent,
                                                           "X-Forwarded-For": "203.0.113.9"})
    assert resp.status == 200
    span = sink.wait_span(_by_agent(agent))
    assert span["name"] == "GET /"
    assert span["kind"] == SPAN_KIND_SERVER
    assert span["parent_span_id"] == ""
    attrs = span["attributes"]
    assert attrs["server.address"] == SERVICE_NAME
    assert attrs["server.port"] == svc.port  # from the Host header, not port 80
    assert attrs["http.request.method"] == "GET"
    assert "http.request.method_original" not in attrs
    assert attrs["url.scheme"] == "http"
    assert attrs["url.path"] == "/"
    assert attrs["http.route"] == "/"
    assert attrs["network.peer.address"] == "127.0.0.1"
    assert isinstance(attrs["network.peer.port"], int) and attrs["network.peer.port"] > 0
    assert attrs["client.address"] == "203.0.113.9"
    assert attrs["network.protocol.version"] == "1.1"
    assert attrs["http.response.status_code"] == 200
    assert "http.status_code" not in attrs
    assert span["status_code"] == STATUS_UNSET
    assert span["scope"]
    assert 0 < span["start"] <= span["end"]
    # The access log names the same span.
    rec = _access(svc, agent)
    assert rec["trace_id"] == span["trace_id"] and rec["span_id"] == span["span_id"]


def test_unknown_method_and_unmatched_path(svc, sink):
    agent = _agent()
    with Conn(svc.port) as c:
        resp = c.request(f"BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {agent}\r\n"
                         "Content-Length: 0\r\n\r\n")
    assert resp.status == 404
    span = sink.wait_span(_by_agent(agent))
    assert span["name"] == "HTTP"
    attrs = span["attributes"]
    assert attrs["http.request.method"] == "_OTHER"
    assert attrs["http.request.method_original"] == "BREW"
    assert attrs["http.route"] == ""
    assert attrs["http.response.status_code"] == 404
    assert "server.port" not in attrs  # no port in the Host header
    assert span["status_code"] == STATUS_UNSET


def test_admitted_session_span_ends_with_the_session(svc, sink, mariadb):
    name = f"Traced display {os.urandom(4).hex()}"
    cid, token = mariadb.add_client(name, 61)
    agent = _agent()
    display = support.open_display(svc, token, name, extra=[("User-Agent", agent)])
    try:
        # Spans go out in the order they end: once a later request's span has arrived, an
        # ended session span would have arrived too.
        marker = _agent()
        assert support.http_get(svc.port, "/", headers={"User-Agent": marker}).status == 200
        sink.wait_span(_by_agent(marker))
        assert not [s for s in sink.spans() if _by_agent(agent)(s)]
        display.send_frame(support.OP_CLOSE, b"\x03\xe8")
        assert display.next_message().opcode == support.OP_CLOSE
    finally:
        display.close()
    span = sink.wait_span(_by_agent(agent))
    assert span["name"] == "GET /slideshow/connect"
    assert span["kind"] == SPAN_KIND_SERVER
    attrs = span["attributes"]
    assert attrs["http.route"] == "/slideshow/connect"
    assert attrs["url.path"] == "/slideshow/connect"
    assert attrs["http.request.method"] == "GET"
    assert attrs["http.response.status_code"] == 200  # the router's status after the take-over
    assert span["status_code"] == STATUS_UNSET
    assert span["end"] - span["start"] > 0
    rec = _access(svc, agent)
    assert rec["trace_id"] == span["trace_id"] and rec["span_id"] == span["span_id"]


def test_incoming_traceparent_is_the_parent(svc, sink):
    trace_id, parent = random_trace_id(), random_span_id()
    agent = _agent()
    headers = {"User-Agent": agent, "traceparent": traceparent(trace_id, parent),
               "tracestate": "vendor=value", "baggage": "tenant=e2e"}
    assert support.http_get(svc.port, "/", headers=headers).status == 200
    span = sink.wait_span(_by_agent(agent))
    assert span["trace_id"] == trace_id
    assert span["parent_span_id"] == parent
    assert span["span_id"] not in ("", parent)
    rec = _access(svc, agent)
    assert rec["trace_id"] == trace_id
    assert rec["span_id"] == span["span_id"]


def test_unsampled_incoming_context_is_still_exported(svc, sink):
    # The service samples every span itself; the caller's flag does not decide.
    trace_id = random_trace_id()
    agent = _agent()
    headers = {"User-Agent": agent, "traceparent": traceparent(trace_id, random_span_id(), "00")}
    assert support.http_get(svc.port, "/", headers=headers).status == 200
    assert sink.wait_span(_by_agent(agent))["trace_id"] == trace_id


def test_resource_names_the_service(svc, sink):
    agent = _agent()
    assert support.http_get(svc.port, "/", headers={"User-Agent": agent}).status == 200
    span = sink.wait_span(_by_agent(agent))
    want = {"service.name": SERVICE_NAME, "service.version": "9.8.7",
            "deployment.environment": "e2e", "service.instance.id": "e2e-instance-1"}
    assert {k: span["resource"].get(k) for k in want} == want
    assert span["schema_url"] in ("", "https://opentelemetry.io/schemas/1.24.0")
    # Metrics carry the same resource.
    _, collection = sink.wait_collection(lambda c: c["metrics"])
    assert {k: collection["resource"].get(k) for k in want} == want
    active = svc.wait_msg("OpenTelemetry tracing active")
    assert active["service"] == SERVICE_NAME and active["version"] == "9.8.7"
    assert active["environment"] == "e2e" and active["instance_id"] == "e2e-instance-1"
    assert active["success_sample_rate"] == 1
    assert active["endpoint"] == sink.endpoint


# --- outcome sampling: failures always, successes by trace id ---

def test_failures_are_exported_and_successes_sampled_by_trace_id(redis_server, mariadb,
                                                                 otlp_sink, start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb, env=support.telemetry_env(
        otlp_sink.endpoint, OTEL_TRACE_SUCCESS_SAMPLE_RATE="0.5"))
    sent = {}  # label -> (trace id, status)

    def request(label, raw_target="/", half=DROPPED_HALF, token=None, method="GET"):
        trace_id = random_trace_id(half)
        extra = [("User-Agent", label), ("traceparent", traceparent(trace_id, random_span_id()))]
        with Conn(svc.port) as c:
            if token is not None:
                resp = c.request(support.upgrade_request(svc.port, token=token, extra=extra))
            else:
                lines = [f"{method} {raw_target} HTTP/1.1", "Host: x"]
                lines += [f"{k}: {v}" for k, v in extra]
                resp = c.request("\r\n".join(lines) + "\r\n\r\n")
        sent[label] = (trace_id, resp.status)

    request("success-dropped")
    request("success-kept", half=KEPT_HALF)
    request("unknown-token", token="nobody-" + os.urandom(4).hex())
    request("blank-token", token="   ")
    request("not-found", raw_target="/nowhere")
    request("last-success-dropped")
    request("last-failure", token="nobody-" + os.urandom(4).hex())
    assert {k: v[1] for k, v in sent.items()} == {
        "success-dropped": 200, "success-kept": 200, "unknown-token": 401, "blank-token": 400,
        "not-found": 404, "last-success-dropped": 200, "last-failure": 401}
    exported = {"success-kept", "unknown-token", "blank-token", "not-found", "last-failure"}
    for label in exported:
        otlp_sink.wait_span(_by_agent(label))
    # Spans are exported in the order they end: once a failure sent well after the dropped
    # successes is here, those would be here too.
    request("marker", raw_target="/marker")
    otlp_sink.wait_span(_by_agent("marker"))
    spans = {s["attributes"].get("user_agent.original"): s for s in otlp_sink.spans()}
    assert set(spans) == exported | {"marker"}
    for label, span in spans.items():
        assert span["trace_id"] == sent[label][0]
        assert span["attributes"]["http.response.status_code"] == sent[label][1]
        assert span["status_code"] == STATUS_UNSET  # client errors are no server error
    assert spans["unknown-token"]["name"] == "GET /slideshow/connect"
    assert spans["not-found"]["name"] == "GET"


def test_server_errors_are_exported_with_error_status(otlp_sink, start_slideshow):
    # Redis and the database are both unreachable: health and admission answer 500.
    dead = support.free_port()
    svc = start_slideshow(env=dict(
        support.telemetry_env(otlp_sink.endpoint, OTEL_TRACE_SUCCESS_SAMPLE_RATE="0"),
        redisAddr=f"127.0.0.1:{dead}", skipTLS="true",
        HALVERIN_DB_USER="nobody", HALVERIN_DB_PASS="secret",
        HALVERIN_DB_URL=f"tcp(127.0.0.1:{dead})", HALVERIN_DB_SCHEMA="none"))
    health = support.http_get(svc.port, "/", headers={"User-Agent": "health-500"})
    assert health.status == 500
    with Conn(svc.port) as c:
        admission = c.request(support.upgrade_request(
            svc.port, token="any-token", extra=[("User-Agent", "admission-500")]))
    assert admission.status == 500
    health_span = otlp_sink.wait_span(_by_agent("health-500"))
    admission_span = otlp_sink.wait_span(_by_agent("admission-500"))
    for span, name in ((health_span, "GET /"), (admission_span, "GET /slideshow/connect")):
        assert span["name"] == name
        assert span["attributes"]["http.response.status_code"] == 500
        assert span["status_code"] == STATUS_ERROR
        assert span["status_message"] == ""
    svc.wait_msg_prefix("Error getting slideshow client via token. Error ")
    assert "secret" not in "\n".join(svc.lines)


# --- tracing switched off ---

def test_without_endpoint_nothing_is_exported_but_ids_reach_the_access_log(
        redis_server, mariadb, start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb,
                          env={"OTEL_TRACE_SUCCESS_SAMPLE_RATE": "1"})
    rec = svc.wait_msg("OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)")
    assert rec["level"] == "INFO"
    svc.wait_msg("OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)")
    trace_id, parent = random_trace_id(), random_span_id()
    headers = {"User-Agent": "untraced-with-parent", "traceparent": traceparent(trace_id, parent)}
    assert support.http_get(svc.port, "/", headers=headers).status == 200
    rec = _access(svc, "untraced-with-parent")
    assert rec["trace_id"] == trace_id and rec["span_id"] == parent
    assert support.http_get(svc.port, "/", headers={"User-Agent": "untraced"}).status == 200
    rec = _access(svc, "untraced")
    assert "trace_id" not in rec and "span_id" not in rec
    msgs = svc.msgs()
    assert "OpenTelemetry tracing active" not in msgs
    assert "OpenTelemetry tracing error" not in msgs


# --- a collector that hangs or is gone ---

def _served(svc, mariadb, label):
    """Health requests and a whole session are served, each answer within support.WAIT."""
    for i in range(3):
        assert support.http_get(svc.port, "/", headers={"User-Agent": f"{label}-{i}"}).status == 200
    name = f"{label} display {os.urandom(4).hex()}"
    _, token = mariadb.add_client(name, 62)
    display = support.Display(svc.port, token)
    assert display.upgraded
    svc.wait_msg(f"New Client {name} Connected")
    display.send_frame(support.OP_CLOSE, b"\x03\xe8")
    assert display.next_message().opcode == support.OP_CLOSE
    display.close()
    support.wait_until(lambda: _access_count(svc, "/slideshow/connect") >= 1,
                       what="session access record")


def _access_count(svc, path):
    return svc.count(lambda r: r.get("msg") == "HTTP request" and r.get("path") == path)


@pytest.mark.slow
def test_hanging_collector_delays_nothing(redis_server, mariadb, otlp_sink, start_slideshow):
    otlp_sink.command("hang")
    svc = start_slideshow(redis=redis_server, db=mariadb, env=support.telemetry_env(
        otlp_sink.endpoint, **support.LONG_EXPORT_TIMEOUTS))
    assert support.http_get(svc.port, "/", headers={"User-Agent": "hang-first"}).status == 200
    # A trace export is held by the collector before anything below is asked.
    otlp_sink.wait(lambda: otlp_sink.of("traces"), what="a trace export attempt")
    _served(svc, mariadb, "hang")
    # All of it was served while that export was held: it has neither ended nor failed.
    assert "OpenTelemetry tracing error" not in svc.msgs(), svc.log_excerpt()
    support.assert_stops_by_the_shutdown_deadline(svc)


@pytest.mark.parametrize("collector", ["gone", "rejecting"])
def test_failing_collector_is_reported_and_delays_nothing(redis_server, mariadb, otlp_sink,
                                                          start_slideshow, collector):
    if collector == "gone":
        endpoint = f"http://127.0.0.1:{support.free_port()}"  # nothing listens there
    else:
        otlp_sink.command("fail 14")
        endpoint = otlp_sink.endpoint
    svc = start_slideshow(redis=redis_server, db=mariadb, env=support.telemetry_env(endpoint))
    _served(svc, mariadb, collector)
    rec = svc.wait_msg("OpenTelemetry tracing error")
    assert rec["level"] == "ERROR" and rec["error"]
    if collector == "rejecting":
        rec = svc.wait_for(lambda r: r.get("msg") == "OpenTelemetry tracing error"
                           and "rejected by test receiver" in r.get("error", ""))
        assert "UNAVAILABLE" in rec["error"]
    support.assert_stops_by_the_shutdown_deadline(svc)


# --- malformed trace headers are ignored ---

VALID_TRACE = "0af7651916cd43dd8448eb211c80319c"
VALID_SPAN = "b7ad6b7169203331"


@pytest.mark.parametrize("headers", [
    {"traceparent": f"00-{VALID_TRACE}-{VALID_SPAN}-1"},                     # too short
    {"traceparent": f"00-{VALID_TRACE}-{VALID_SPAN}-01-extra"},              # 00 has no more
    {"traceparent": f"00-{VALID_TRACE[:-1]}g-{VALID_SPAN}-01"},              # not hex
    {"traceparent": f"00-{VALID_TRACE.upper()}-{VALID_SPAN}-01"},            # upper case
    {"traceparent": f"ff-{VALID_TRACE}-{VALID_SPAN}-01"},                    # version ff
    {"traceparent": f"00-{'0' * 32}-{VALID_SPAN}-01"},                       # zero trace id
    {"traceparent": f"00-{VALID_TRACE}-{'0' * 16}-01"},                      # zero span id
    {"traceparent": f"00_{VALID_TRACE}_{VALID_SPAN}_01"},                    # separators
    {"traceparent": "00-" + "a" * 8000},                                     # huge
    {"tracestate": "=broken,,x=" + "y" * 5000, "baggage": "%%%;;==" * 800},  # garbage, huge
    {"baggage": ",".join(f"k{i}=v{i}" for i in range(500))},                 # too many members
], ids=["short", "trailing", "bad-hex", "upper-hex", "version-ff", "zero-trace", "zero-span",
        "separators", "huge", "garbage-state-baggage", "baggage-members"])
def test_malformed_trace_headers_start_a_new_trace(svc, sink, headers):
    agent = _agent()
    resp = support.http_get(svc.port, "/", headers=dict(headers, **{"User-Agent": agent}))
    assert resp.status == 200 and resp.body == b""
    span = sink.wait_span(_by_agent(agent))
    assert span["parent_span_id"] == ""
    assert len(span["trace_id"]) == 32 and span["trace_id"] not in (VALID_TRACE, "0" * 32)
    rec = _access(svc, agent)
    assert rec["trace_id"] == span["trace_id"]
    assert svc.alive
