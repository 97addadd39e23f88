"""Raw-socket clients for the black-box tests: HTTP requests and WebSocket frames byte for byte."""

import base64
import hashlib
import json
import os
import selectors
import signal
import socket
import struct
import threading
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RELAY_CHANNEL = "vantelo-pub:slideshow-relay"

# Generous: the machine may be loaded by builds and other tests.
WAIT = 15.0

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_env_file(path):
    """KEY=VALUE lines, values taken literally (not shell-quoted)."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line:
                key, value = line.split("=", 1)
                values[key] = value
    return values


def wait_until(predicate, timeout=WAIT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(interval)


def wait_refused(port, what, timeout=WAIT):
    """Waits until connections to the loopback `port` are refused (its server is gone)."""
    def refused():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return False
        except ConnectionRefusedError:
            return True
        except OSError:
            # A listener being torn down can reset or time out a connect: not gone yet.
            return False
    wait_until(refused, timeout=timeout, what=what)


def wait_listening(port, proc=None, timeout=WAIT):
    def ready():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"service exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    wait_until(ready, timeout, what=f"listening on port {port}")


class Response:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(" ")[1])
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [k.lower() for k, _ in self.headers]

    def __repr__(self):
        return f"Response({self.status_line!r}, {self.headers!r}, {self.body!r})"


class Conn:
    """One TCP connection to the service with a read buffer."""

    def __init__(self, port, timeout=WAIT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.timeout = timeout

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("no data") from None
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_exact(self, n, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"wanted {n} bytes, have {len(self.buf)}")
            self._fill(left)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_until(self, marker, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {marker!r} in {self.buf!r}")
            self._fill(left)
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_to_end(self, timeout=None):
        """Everything until the peer closes; TimeoutError if it does not close in time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"connection still open; have {self.buf!r}")
            try:
                self._fill(left)
            except EOFError:
                out, self.buf = self.buf, b""
                return out

    def closed_by_peer(self, timeout=None):
        """True when the peer closes within timeout with no further bytes."""
        return self.read_to_end(timeout) == b""

    def read_response(self, head_request=False, timeout=None):
        head = self.read_until(b"\r\n\r\n", timeout).decode("latin-1")
        lines = head.split("\r\n")
        headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers.append((name, value.strip()))
        resp = Response(lines[0], headers, b"")
        length = resp.header("Content-Length")
        if head_request or resp.status in (101, 204, 304) or 100 <= resp.status < 200:
            return resp
        if length is not None:
            resp.body = self.read_exact(int(length), timeout)
        return resp

    def request(self, raw, head_request=False, timeout=None):
        self.send(raw)
        return self.read_response(head_request, timeout)


def http_get(port, target, headers=None, method="GET", host=None):
    """One request on a fresh connection; the connection is closed afterwards."""
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host or f'127.0.0.1:{port}'}"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    raw = "\r\n".join(lines) + "\r\n\r\n"
    with Conn(port) as c:
        return c.request(raw, head_request=(method == "HEAD"))


def ws_key():
    return base64.b64encode(os.urandom(16)).decode()


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def upgrade_request(port, token=None, extra=None, omit=(), key=None, host=None):
    """The raw text of an upgrade request to /slideshow/connect.

    extra: list of (name, value) headers appended; omit: lower-case names of the standard
    headers to leave out."""
    headers = [
        ("Host", host or f"127.0.0.1:{port}"),
        ("Connection", "Upgrade"),
        ("Upgrade", "websocket"),
        ("Sec-WebSocket-Version", "13"),
        ("Sec-WebSocket-Key", key or ws_key()),
    ]
    if token is not None:
        headers.append(("slideshowAuth", token))
    headers = [(k, v) for k, v in headers if k.lower() not in omit]
    headers += list(extra or [])
    return "GET /slideshow/connect HTTP/1.1\r\n" + "".join(
        f"{k}: {v}\r\n" for k, v in headers) + "\r\n"


def encode_frame(opcode, payload=b"", fin=True, rsv=0, masked=True, announced=None):
    if isinstance(payload, str):
        payload = payload.encode()
    length = len(payload) if announced is None else announced
    out = bytes([(0x80 if fin else 0) | ((rsv & 7) << 4) | (opcode & 0x0F)])
    mask_bit = 0x80 if masked else 0
    if length < 126:
        out += bytes([mask_bit | length])
    elif length <= 0xFFFF:
        out += bytes([mask_bit | 126]) + struct.pack("!H", length)
    else:
        out += bytes([mask_bit | 127]) + struct.pack("!Q", length)
    if masked:
        mask = os.urandom(4)
        out += mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    else:
        out += payload
    return out


class Frame:
    def __init__(self, fin, rsv, opcode, payload):
        self.fin, self.rsv, self.opcode, self.payload = fin, rsv, opcode, payload

    @property
    def close_code(self):
        if len(self.payload) < 2:
            return None
        return struct.unpack("!H", self.payload[:2])[0]

    @property
    def close_reason(self):
        return self.payload[2:]

    def json(self):
        return json.loads(self.payload)

    def __repr__(self):
        return f"Frame(op={self.opcode}, fin={self.fin}, payload={self.payload[:200]!r})"


class Display(Conn):
    """A raw WebSocket display client on /slideshow/connect."""

    def __init__(self, port, token, extra=None, answer_pings=True):
        super().__init__(port)
        self.key = ws_key()
        self.answer_pings = answer_pings
        self.pings = 0
        self.send(upgrade_request(port, token, extra=extra, key=self.key))
        self.handshake = self.read_response()

    @property
    def upgraded(self):
        return self.handshake.status == 101

    def send_frame(self, opcode, payload=b"", **kw):
        self.send(encode_frame(opcode, payload, **kw))

    def send_text(self, text):
        self.send_frame(OP_TEXT, text)

    def send_json(self, obj):
        self.send_text(json.dumps(obj, separators=(",", ":")))

    def read_frame(self, timeout=None):
        head = self.read_exact(2, timeout)
        fin, rsv, opcode = bool(head[0] & 0x80), (head[0] >> 4) & 7, head[0] & 0x0F
        masked, length = bool(head[1] & 0x80), head[1] & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.read_exact(2, timeout))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.read_exact(8, timeout))[0]
        assert not masked, "a server never masks its frames"
        return Frame(fin, rsv, opcode, self.read_exact(length, timeout))

    def next_message(self, timeout=None):
        """The next data or close frame; pings are counted and answered (when asked to)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            frame = self.read_frame(max(0.01, deadline - time.monotonic()))
            if frame.opcode == OP_PING:
                self.pings += 1
                if self.answer_pings:
                    self.send_frame(OP_PONG, frame.payload)
                continue
            return frame

    def expect_silence(self, seconds):
        """No data frame arrives within `seconds` (pings are handled)."""
        try:
            frame = self.next_message(seconds)
        except TimeoutError:
            return
        raise AssertionError(f"unexpected frame {frame!r}")

    def wait_closed_without_close_frame(self, timeout=None):
        """Reads until the TCP connection ends; returns the data frames seen before it."""
        frames = []
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            try:
                frame = self.next_message(max(0.01, deadline - time.monotonic()))
            except EOFError:
                return frames
            assert frame.opcode != OP_CLOSE, f"unexpected close frame {frame!r}"
            frames.append(frame)


def take_frame(buf):
    """The first whole unmasked frame of `buf` as (opcode, payload, rest), or None while it is
    incomplete."""
    if len(buf) < 2:
        return None
    opcode, length, head = buf[0] & 0x0F, buf[1] & 0x7F, 2
    if length == 126:
        if len(buf) < 4:
            return None
        length, head = struct.unpack("!H", buf[2:4])[0], 4
    elif length == 127:
        if len(buf) < 10:
            return None
        length, head = struct.unpack("!Q", buf[2:10])[0], 10
    if len(buf) < head + length:
        return None
    return opcode, buf[head:head + length], buf[head + length:]


def relay_event(client_id, fb_id, event_type, message):
    """A relay envelope as the monolith publishes it."""
    return json.dumps({"clientID": client_id, "fbID": fb_id,
                       "msg": {"EventType": event_type, "Message": message}})


def html_safe_json_string(text):
    """A string as the service writes it to clients: standard JSON escapes, plus <, >, & and
    U+2028/U+2029 as \\u escapes; other characters as UTF-8."""
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ch in "<>&\u2028\u2029":
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out).encode()


def client_message(message_type, body):
    """The exact text frame payload of an outbound client message."""
    return b'{"messageType":%d,"body":' % message_type + html_safe_json_string(body) + b"}"


def open_display(svc, token, name, **kw):
    """A display admitted and registered (its connected status was published)."""
    display = Display(svc.port, token, **kw)
    assert display.upgraded, display.handshake
    svc.wait_msg(f"New Client {name} Connected")
    return display


def new_display(svc, mariadb, fb, prefix="display"):
    """A client added to the directory and its display opened: (client id, display)."""
    name = f"{prefix}-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, fb)
    return cid, open_display(svc, token, name)


def keys_in_order(line):
    """Top-level keys of a JSON object line, duplicates kept, in order."""
    return [k for k, _ in json.loads(line, object_pairs_hook=lambda p: p)]


# --- OpenTelemetry export as the stand-in collector (otlp-sink) prints it ---

# Short batching and collection intervals, so exported telemetry arrives within a second.
def telemetry_env(endpoint, **extra):
    """The service's environment for exporting to `endpoint`; every success span is exported
    unless OTEL_TRACE_SUCCESS_SAMPLE_RATE is given in extra."""
    env = {
        "OTEL_EXPORTER_OTLP_ENDPOINT": endpoint,
        "OTEL_BSP_SCHEDULE_DELAY": "200",
        "OTEL_BLRP_SCHEDULE_DELAY": "200",
        "OTEL_METRIC_EXPORT_INTERVAL": "300",
        "OTEL_TRACE_SUCCESS_SAMPLE_RATE": "1",
    }
    env.update(extra)
    return env


# Export time-outs far beyond anything a test waits for: an export a collector holds stays
# open until the stop cuts it short.
LONG_EXPORT_TIMEOUTS = {name: "120000" for name in (
    "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_BSP_EXPORT_TIMEOUT", "OTEL_BLRP_EXPORT_TIMEOUT",
    "OTEL_METRIC_EXPORT_TIMEOUT")}

# The service gives its three telemetry shutdowns 10 s together; the margin covers signal
# handling and exit on a loaded machine.
TELEMETRY_SHUTDOWN_DEADLINE = 10.0
STOP_MARGIN = 10.0


def assert_stops_by_the_shutdown_deadline(svc):
    """SIGTERM ends the service within the telemetry shutdown deadline, whatever the collector
    does."""
    svc.wait_signals_caught()
    started = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    code = svc.wait_exit(timeout=TELEMETRY_SHUTDOWN_DEADLINE + STOP_MARGIN + 30)
    took = time.monotonic() - started
    assert code == 0, svc.log_excerpt()
    assert took <= TELEMETRY_SHUTDOWN_DEADLINE + STOP_MARGIN, f"stopping took {took:.1f}s"


SPAN_KIND_SERVER = 2
STATUS_UNSET, STATUS_OK, STATUS_ERROR = 0, 1, 2
TEMPORALITY_CUMULATIVE = 2


def otlp_id(value):
    """A trace or span id as lower-case hex; protobuf JSON writes bytes in base64."""
    return base64.b64decode(value).hex() if value else ""


def otlp_value(value):
    """An OTLP AnyValue (protobuf JSON) as a Python value."""
    if not value:
        return None
    if "string_value" in value:
        return value["string_value"]
    if "int_value" in value:
        return int(value["int_value"])
    if "double_value" in value:
        return float(value["double_value"])
    if "bool_value" in value:
        return bool(value["bool_value"])
    if "bytes_value" in value:
        return base64.b64decode(value["bytes_value"])
    if "array_value" in value:
        return [otlp_value(v) for v in value["array_value"].get("values", [])]
    if "kvlist_value" in value:
        return otlp_attrs(value["kvlist_value"].get("values", []))
    return None


def otlp_attrs(attributes):
    """OTLP key/value attributes as a dict (the last of a repeated key wins)."""
    return {a["key"]: otlp_value(a.get("value")) for a in attributes or []}


def decode_spans(request):
    """The spans of one trace export request, flattened, ids in hex."""
    out = []
    for rs in request.get("resource_spans", []):
        resource = otlp_attrs(rs.get("resource", {}).get("attributes"))
        for ss in rs.get("scope_spans", []):
            scope = ss.get("scope", {}).get("name", "")
            for s in ss.get("spans", []):
                status = s.get("status", {})
                out.append({
                    "name": s.get("name", ""),
                    "trace_id": otlp_id(s.get("trace_id")),
                    "span_id": otlp_id(s.get("span_id")),
                    "parent_span_id": otlp_id(s.get("parent_span_id")),
                    "kind": s.get("kind", 0),
                    "attributes": otlp_attrs(s.get("attributes")),
                    "attribute_keys": [a["key"] for a in s.get("attributes", [])],
                    "status_code": status.get("code", STATUS_UNSET),
                    "status_message": status.get("message", ""),
                    "events": [{"name": e.get("name", ""),
                                "attributes": otlp_attrs(e.get("attributes"))}
                               for e in s.get("events", [])],
                    "start": int(s.get("start_time_unix_nano", 0)),
                    "end": int(s.get("end_time_unix_nano", 0)),
                    "resource": resource,
                    "schema_url": rs.get("schema_url", ""),
                    "scope": scope,
                })
    return out


def _point(p):
    point = {"attributes": otlp_attrs(p.get("attributes")),
             "start": int(p.get("start_time_unix_nano", 0)),
             "time": int(p.get("time_unix_nano", 0))}
    if "as_int" in p:
        point["value"] = int(p["as_int"])
    elif "as_double" in p:
        point["value"] = float(p["as_double"])
    if "bucket_counts" in p or "count" in p:
        point["count"] = int(p.get("count", 0))
        point["sum"] = float(p.get("sum", 0))
        point["bucket_counts"] = [int(c) for c in p.get("bucket_counts", [])]
        point["bounds"] = [float(b) for b in p.get("explicit_bounds", [])]
    return point


def decode_metrics(request):
    """One metric export request (one collection): {"resource": attrs, "metrics": {name: m}},
    each m with scope, unit, description, kind ("sum", "gauge", "histogram"), temporality,
    monotonic and points."""
    metrics = {}
    resource = {}
    for rm in request.get("resource_metrics", []):
        resource = otlp_attrs(rm.get("resource", {}).get("attributes"))
        for sm in rm.get("scope_metrics", []):
            scope = sm.get("scope", {}).get("name", "")
            for m in sm.get("metrics", []):
                kind = next(k for k in ("sum", "gauge", "histogram") if k in m)
                data = m[kind]
                metrics[m["name"]] = {
                    "scope": scope,
                    "unit": m.get("unit", ""),
                    "description": m.get("description", ""),
                    "kind": kind,
                    "temporality": data.get("aggregation_temporality", 0),
                    "monotonic": data.get("is_monotonic", False),
                    "points": [_point(p) for p in data.get("data_points", [])],
                }
    return {"resource": resource, "metrics": metrics}


def decode_logs(request):
    """The log records of one logs export request, flattened, ids in hex."""
    out = []
    for rl in request.get("resource_logs", []):
        resource = otlp_attrs(rl.get("resource", {}).get("attributes"))
        for sl in rl.get("scope_logs", []):
            scope = sl.get("scope", {}).get("name", "")
            for r in sl.get("log_records", []):
                out.append({
                    "body": otlp_value(r.get("body")),
                    "severity_number": r.get("severity_number", 0),
                    "severity_text": r.get("severity_text", ""),
                    "attributes": otlp_attrs(r.get("attributes")),
                    "trace_id": otlp_id(r.get("trace_id")),
                    "span_id": otlp_id(r.get("span_id")),
                    "time": int(r.get("time_unix_nano", 0)),
                    "resource": resource,
                    "scope": scope,
                })
    return out


def traceparent(trace_id, span_id, flags="01"):
    return f"00-{trace_id}-{span_id}-{flags}"


def random_trace_id(low_half=None):
    """32 hex digits; low_half (16 hex digits) fixes the half the success sampler looks at."""
    return os.urandom(8).hex() + (low_half or os.urandom(8).hex())


def random_span_id():
    return os.urandom(8).hex()



MISSING = object()
# Linux: the kernel's receive time of each packet (seconds, nanoseconds) as ancillary data.
SO_TIMESTAMPNS = 35


class Crowd:
    """Many displays on raw sockets read by one thread through a selector, so that a thousand
    of them are cheap: upgrades sent in waves, pings answered at once (a display that stays
    silent for 30 s is cut), every text frame kept with its time of arrival."""

    def __init__(self, port, tokens, wave=100, timeout=WAIT, spread=0.0):
        """spread: seconds over which the waves are spaced evenly, and so the service's pings
        (every 10 s per display, from its upgrade) too."""
        self._sel = selectors.DefaultSelector()
        self.socks = []
        self._bufs = {}
        self._upgraded = set()
        self._cv = threading.Condition()
        self.frames = {}  # socket: [(monotonic time of arrival, text payload)], under _cv
        self.ended = {}  # socket: why its connection ended, under _cv
        self._stop = False
        self._paused = False  # under _cv
        self._idle = False  # the reader has seen the pause, under _cv
        self._thread = None
        first = time.monotonic()
        waves = max(1, -(-len(tokens) // wave))
        try:
            for start in range(0, len(tokens), wave):
                # Paced: nothing to wait for but the clock.
                time.sleep(max(0.0, first + spread * start / wave / waves - time.monotonic()))
                batch = []
                for token in tokens[start:start + wave]:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                    sock.sendall(upgrade_request(port, token).encode())
                    self.socks.append(sock)
                    self._bufs[sock] = b""
                    self.frames[sock] = []
                    self._sel.register(sock, selectors.EVENT_READ)
                    batch.append(sock)
                deadline = time.monotonic() + timeout
                while not all(s in self._upgraded for s in batch):
                    if self.ended:
                        raise AssertionError(f"upgrades failed: {set(self.ended.values())}")
                    if time.monotonic() > deadline:
                        raise AssertionError(f"{len(batch)} upgrades not answered in {timeout}s")
                    self._poll(0.05)
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._run, daemon=True, name="crowd")
        self._thread.start()

    def __len__(self):
        return len(self.socks)

    def _run(self):
        while not self._stop:
            with self._cv:
                while self._paused and not self._stop:
                    self._idle = True
                    self._cv.notify_all()
                    self._cv.wait()
                self._idle = False
            try:
                self._poll(0.1)
            except (OSError, ValueError):
                if not self._stop:
                    raise

    def pause(self):
        """Stops reading until resume(): what arrives meanwhile waits in the sockets, its
        kernel time kept, and this process takes no CPU from the service."""
        with self._cv:
            self._paused = True
            self._cv.wait_for(lambda: self._idle or not self._thread.is_alive(), WAIT)

    def resume(self):
        with self._cv:
            self._paused = False
            self._cv.notify_all()

    def _poll(self, timeout):
        events = self._sel.select(timeout)
        now = time.monotonic()
        for key, _ in events:
            sock = key.fileobj
            stamp = None
            try:
                chunk, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except OSError as e:
                chunk, why = b"", repr(e)
            else:
                why = "closed by the service"
                for level, kind, data in ancillary:
                    if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS) and len(data) >= 16:
                        sec, nsec = struct.unpack("qq", data[:16])
                        stamp = sec + nsec / 1e9
            if not chunk:
                self._sel.unregister(sock)
                with self._cv:
                    self.ended[sock] = why
                    self._cv.notify_all()
                continue
            self._bufs[sock] += chunk
            self._parse(sock, now, stamp)
        if events:
            with self._cv:
                self._cv.notify_all()

    def _parse(self, sock, now, stamp):
        buf = self._bufs[sock]
        if sock not in self._upgraded:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                return
            status = buf[:end].split(b"\r\n")[0]
            if not status.startswith(b"HTTP/1.1 101 "):
                with self._cv:
                    self.ended[sock] = f"upgrade refused: {status!r}"
                return
            self._upgraded.add(sock)
            buf = buf[end + 4:]
        while (frame := take_frame(buf)) is not None:
            opcode, payload, buf = frame
            # The kernel time is that of the chunk's last packet: it is known only for the frame
            # that ends the chunk.
            frame_stamp = stamp if not buf else None
            if opcode == OP_PING:
                try:
                    sock.sendall(encode_frame(OP_PONG, payload))
                except OSError as e:
                    with self._cv:
                        self.ended[sock] = f"pong failed: {e!r}"
            else:
                with self._cv:
                    self.frames[sock].append((now, payload if opcode == OP_TEXT
                                              else f"opcode {opcode}".encode(), frame_stamp))
        self._bufs[sock] = buf

    def arrivals(self, payload, timeout=WAIT, kernel=False, only=None):
        """Waits until every display (or those at the indexes in `only`) has received a text
        frame with exactly this payload (or with its own, given a list, one for each display);
        returns the times they arrived: when
        they were read (time.monotonic), or with kernel=True when the kernel queued them on
        the socket (time.time), which leaves this process's own delays out; that time is None
        for a frame read together with a later one."""
        socks = self.socks if only is None else [self.socks[i] for i in only]
        wanted = payload if isinstance(payload, list) else [payload] * len(socks)

        def times():
            # The newest first: the frame waited for is usually the last one read.
            return [next(((k if kernel else t) for t, p, k in reversed(self.frames[s])
                          if p == w), MISSING)
                    for s, w in zip(socks, wanted)]

        with self._cv:
            deadline = time.monotonic() + timeout
            while True:
                got = times()
                missing = sum(t is MISSING for t in got)
                if not missing:
                    return got
                if self.ended:
                    raise AssertionError(f"{len(self.ended)} display connections ended: "
                                         f"{set(self.ended.values())}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{missing} of {len(socks)} displays lack {payload!r} after {timeout}s")
                self._cv.wait(min(left, 0.5))

    def received(self):
        """Every text payload each display received, in order."""
        with self._cv:
            return [[p for _, p, _ in self.frames[s]] for s in self.socks]

    def close(self):
        with self._cv:
            self._stop = True
            self._cv.notify_all()
        if self._thread is not None:
            self._thread.join(timeout=WAIT)
        for sock in self.socks:
            sock.close()
        self._sel.close()
