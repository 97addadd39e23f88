"""The soak's fleet on loopback: Redis, MariaDB, the stand-in collector, two service instances
whose Redis, main database pool and collector connections go through fault-injecting proxies,
HAProxy on the shipped deploy/haproxy.cfg, and the displays. The parts come from the black-box
tests' helpers (tests/e2e); everything started here is stopped by stop(), in reverse order,
whatever happened before."""

import collections
import datetime
import os
import resource
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import redis  # noqa: E402

import conftest  # noqa: E402
import faultproxy  # noqa: E402
import fleet  # noqa: E402
import support  # noqa: E402

RELAY_CHANNEL = support.RELAY_CHANNEL
CLOSE_NORMAL = struct.pack("!H", 1000)


def raise_descriptor_limit():
    """Soft limit up to the hard one: a display is a descriptor here and two in HAProxy."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def record_time(rec):
    """The wall-clock time of a log record (RFC 3339, local offset), or None."""
    try:
        return datetime.datetime.fromisoformat(rec["time"]).timestamp()
    except (KeyError, TypeError, ValueError):
        return None


class RedisNode:
    """The single Redis server as fleet.Instance expects a node to look (address, client)."""

    def __init__(self, port):
        self.port = port

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def client(self, timeout=support.WAIT):
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=timeout,
                           socket_connect_timeout=timeout)


class Incarnation:
    """One process of an instance and its log, each record with its wall-clock time. The logs
    are read from one thread at a time (the fault thread, then the main thread once it ended):
    Service.drain is not meant for concurrent readers."""

    def __init__(self, name, number, svc):
        self.name = name
        self.number = number
        self.svc = svc
        self.started = time.time()
        self.ended = None  # when it was killed or told to stop
        self.records = []  # (time, record) in log order
        self.last_change = {}  # client id: time of its last session start or end here
        self._seen = 0

    @property
    def label(self):
        return f"{self.name}#{self.number}"

    @property
    def pid(self):
        return self.svc.proc.pid

    def update(self):
        self.svc.drain()
        lines = self.svc.lines
        while self._seen < len(lines):
            line = lines[self._seen]
            self._seen += 1
            rec = conftest._parse(line)
            if rec is None:
                continue
            t = record_time(rec)
            if t is None:
                continue
            self.records.append((t, rec))
            msg = str(rec.get("msg", ""))
            m = fleet.CONNECTED.match(msg) or fleet.DISCONNECTING.match(msg)
            if m:
                self.last_change[int(m[1])] = t
        return self

    def sessions(self):
        """{client id: [(start, end)]} from "connected!" to "disconnecting" (a session counts as
        registered for events from the first, as in fleet.SessionLog); the sessions still open
        end when the process was killed or stopped, or stay open (inf). A "disconnecting" closes
        the client's oldest open session here: a display that comes back to the same instance
        can be connected again before its old session's teardown has written its line."""
        self.update()
        open_, out = {}, {}
        for t, rec in self.records:
            msg = str(rec.get("msg", ""))
            if m := fleet.CONNECTED.match(msg):
                open_.setdefault(int(m[1]), []).append(t)
            elif m := fleet.DISCONNECTING.match(msg):
                starts = open_.get(int(m[1]))
                if starts:
                    out.setdefault(int(m[1]), []).append((starts.pop(0), t))
        end = self.ended if self.ended is not None else float("inf")
        for cid, starts in open_.items():
            out.setdefault(cid, []).extend((s, end) for s in starts)
        return out


class Rig:
    """Starts the parts in order; stop() ends what was started."""

    def __init__(self, workdir, bin_path, sink_bin, period, log):
        conftest.BIN = bin_path
        conftest.SINK_BIN = sink_bin
        self.dir = workdir
        self.period = period
        self.log = log
        self._stops = []  # (what, callable), run in reverse
        self.incarnations = []  # every process of every instance, in start order
        self.instances = {}  # name: fleet.Instance
        self.proxies = {}  # (instance name, "redis" | "db"): FaultProxy
        self.screens = None
        self._exports = {}  # signal: export requests the collector has received
        self._exports_lock = threading.Lock()

    def _path(self, *parts):
        path = os.path.join(self.dir, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def _on_stop(self, what, stop):
        self._stops.append((what, stop))

    # --- start ---

    def start_servers(self):
        self.log("starting Redis, MariaDB and the collector")
        self.redis = conftest.LocalRedis(self._path("servers", "redis"))
        self._on_stop("redis", self.redis.stop)
        self.node = RedisNode(self.redis.port)
        self.db = conftest.LocalMariaDB(self._path("servers", "mariadb"))
        self._on_stop("mariadb", self.db.stop)
        self.sink = conftest.OtlpSink()
        self._on_stop("collector", self.sink.close)
        sink_port = int(self.sink.endpoint.rsplit(":", 1)[1])
        self.collector_proxy = self._proxy(sink_port)

    def _proxy(self, port):
        proxy = faultproxy.FaultProxy("127.0.0.1", port)
        self._on_stop(f"proxy {proxy.port}", proxy.close)
        return proxy

    def _service(self, name, **kwargs):
        """conftest.Service as fleet.Instance starts it; every process is kept and killed at
        the end."""
        number = sum(1 for i in self.incarnations if i.name == name) + 1
        kwargs.setdefault("cwd", self._path("instances", f"{name}-{number}"))
        svc = conftest.Service(**kwargs)
        self._on_stop(f"instance {name}#{number}", svc.kill)
        self.incarnations.append(Incarnation(name, number, svc))
        return svc

    def start_instances(self, names=("a", "b")):
        db_port = int(self.db.env["LOCAL_MARIADB_PORT"])
        for name in names:
            redis_proxy = self._proxy(self.redis.port)
            db_proxy = self._proxy(db_port)
            self.proxies[(name, "redis")] = redis_proxy
            self.proxies[(name, "db")] = db_proxy
            env = dict(self.db.service_env())
            env.update({
                "redisAddr": redis_proxy.address,
                "skipTLS": "true",
                # The main pool (the Online writes) through its proxy; lookups go straight to
                # the server through the read settings.
                "HALVERIN_DB_URL": f"tcp(127.0.0.1:{db_proxy.port})",
                "PRESENCE_SYNC_SECONDS": str(self.period),
                "LOG_LEVEL": "INFO",
                "OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{self.collector_proxy.port}",
                "OTEL_METRIC_EXPORT_INTERVAL": "10000",
            })
            self.log(f"starting instance {name}")
            self.instances[name] = fleet.Instance(
                name, lambda n=name, **kw: self._service(n, **kw), env, [self.node])

    def start_haproxy(self):
        a, b = self.instances["a"], self.instances["b"]
        # Every display comes from 127.0.0.1: the per-source connection limit, sized for a
        # site behind one address, would slow the start-up waves and the moves after a kill.
        self.haproxy = fleet.HAProxy(self._path("haproxy"),
                                     {"SLIDESHOW_A": a.address, "SLIDESHOW_B": b.address,
                                      "SLIDESHOW_CONN_LIMIT": "100000"})
        self._on_stop("haproxy", self.haproxy.stop)
        for server in ("a", "b"):
            self.haproxy.wait_status(server, "UP", timeout=30)

    def start_screens(self, tokens, wave=200, timeout=60):
        """The displays through HAProxy, added in waves so the upgrades do not all queue at
        once; returns once every one is open."""
        self.screens = Displays(self.haproxy.tls_port, tokens[:wave],
                                tls=self.haproxy.client_context())
        self._on_stop("displays", self.screens.close)
        for first in range(wave, len(tokens), wave):
            self.screens.wait_open(timeout=timeout)
            self.screens.add(tokens[first:first + wave])
        self.screens.wait_open(timeout=timeout)

    # --- while it runs ---

    def current(self, name):
        """The incarnation of the instance that runs now (the last started)."""
        return [i for i in self.incarnations if i.name == name][-1]

    def live(self):
        return [i for i in self.incarnations if i.svc.alive and i.ended is None]

    def held(self):
        """Client ids with a session open on a live instance, as fleet.SessionLog reads it."""
        out = set()
        for name, inst in self.instances.items():
            if self.current(name).ended is None and inst.svc.alive:
                out |= inst.holds()
        return out

    def recently_changed(self, since):
        """Client ids whose session started or ended on a live instance after `since`."""
        out = set()
        for inc in self.live():
            inc.update()
            out |= {cid for cid, t in inc.last_change.items() if t >= since}
        return out

    def online(self, foodbanks):
        """{client id: Online} of the soak's rows, read straight from the table."""
        conn = self.db._connect()
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT id, Online FROM SlideShowClients WHERE FoodbankID IN ("
                            + ",".join(["%s"] * len(foodbanks)) + ")", list(foodbanks))
                return dict(cur.fetchall())
        finally:
            conn.close()

    def exports(self):
        """Export requests the collector has received so far, by signal. The sink's own list
        is emptied here: an hour of exported log records would otherwise pile up in memory."""
        with self.sink._cv:
            taken = [s for s, _ in self.sink.requests]
            self.sink.requests.clear()
        with self._exports_lock:
            for s in taken:
                self._exports[s] = self._exports.get(s, 0) + 1
            return dict(self._exports)

    def write_logs(self):
        """Each process's log lines to logs/<name>-<n>.log, for reading after a failed run."""
        logs = self._path("logs")
        for inc in self.incarnations:
            inc.update()
            with open(os.path.join(logs, f"{inc.name}-{inc.number}.log"), "w") as f:
                f.write("\n".join(inc.svc.lines) + "\n")
                if inc.svc.stderr:
                    f.write("--- stderr ---\n" + "".join(inc.svc.stderr))
        return logs

    # --- stop ---

    def stop(self):
        """Stops everything started, last first; every part is tried even when one fails."""
        errors = []
        while self._stops:
            what, stop = self._stops.pop()
            try:
                stop()
            except BaseException as e:  # noqa: BLE001 - reported after the rest is stopped
                errors.append(f"{what}: {e!r}")
        return errors


class Displays(fleet.Screens):
    """fleet.Screens, plus the close a screen makes when it is switched off."""

    def close_gracefully(self, index):
        """Sends a close frame (1000) on the display's session; the service answers and closes,
        and the display connects again after its back-off. False when it has no session."""
        with self._cv:
            screen = self.screens[index]
            if screen.sock is None or not screen.upgraded:
                return False
            try:
                screen.sock.send(support.encode_frame(support.OP_CLOSE, CLOSE_NORMAL))
            except OSError:
                return False
            return True

    def upgraded(self):
        with self._cv:
            return [s.index for s in self.screens if s.upgraded]

    def frames_by_display(self):
        with self._cv:
            return {s.index: list(s.frames) for s in self.screens}

    def totals(self):
        with self._cv:
            return {
                "connects": sum(s.connects for s in self.screens),
                "attempts": sum(s.attempts for s in self.screens),
                "refusals": dict(sum((s.refusals for s in self.screens),
                                     start=collections.Counter())),
            }
