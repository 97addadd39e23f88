#!/usr/bin/python3
"""Runs the service's load scenarios end to end on this machine and prints one table.

Starts a throwaway Redis and MariaDB, seeds display clients, starts the release build of the
service (console-only logging at WARN), then runs slideshow-load for each scenario against it
and compares the results with the performance budget. Performance figures are only reported;
a failed correctness check (frames missed or duplicated, drops for sessions that read, sessions
not swept, displays left online, refused hand-offs) is named on its own line and makes the exit
status 1. Everything stays on loopback; every run is bounded in time and stops by itself.
Usually started through bench/run-load.sh, which installs and builds first.
"""

import argparse
import collections
import datetime
import json
import os
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(SOURCE, "scripts")

# Food bank of the broadcast and hold sessions; the sustained sessions use FOODBANK_BASE + i.
BROADCAST_FOODBANK = 1
FOODBANK_BASE = 100

# The service's sweep of ended sessions runs this often.
SWEEP_SECONDS = 30

# The churn scenario's rounds, each followed by a sweep.
CHURN_ROUNDS = 3
# What the service may hold after its sessions are gone, over its RSS at start: the reactor's
# records of the peak's sockets, the allocator's caches, the registry's grown tables.
CHURN_RSS_BOUND_KIB = 16 * 1024
# The last round may add this much (pages settling), no more.
CHURN_ROUND_GROWTH_KIB = 2048

SCENARIOS = ["floor", "hold", "broadcast", "sustained", "stall", "large-slow", "churn",
             "hold-max", "burst"]

# The large-slow scenario's event: as large as the relay takes (1 MiB with its envelope).
LARGE_EVENT_BYTES = 1000000

# A relay event of the scenarios (200 bytes of text) as a frame on the wire: the JSON message
# around the text and a 2-byte WebSocket header.
FRAME_BYTES = 232


class FleetDone(Exception):
    """The fleet scenarios have run: on to the report."""


def json_objects(lines):
    """The JSON objects among the lines; anything else is skipped."""
    for line in lines:
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if isinstance(rec, dict):
            yield rec


def note(text):
    print("drive: " + text, file=sys.stderr, flush=True)


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                values[key] = value
    return values


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def held_rss_per_session(r):
    """RSS growth per session at the end of the hold: sampled right after opening, the
    service may still be registering and announcing the last sessions."""
    opened, done = r.get("opened", {}), r.get("done", {})
    if "server_rss_kib_before" not in opened or "server_rss_kib" not in done:
        return None
    n = done.get("sessions_open_at_end") or 0
    if n <= 0:
        return None
    return (done["server_rss_kib"] - opened["server_rss_kib_before"]) * 1024.0 / n


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Servers:
    """Local Redis and MariaDB in a temporary directory, stopped on exit."""

    def __init__(self, work):
        self.work = work
        self.redis_dir = os.path.join(work, "redis")
        self.db_dir = os.path.join(work, "mariadb")
        self.started = []

    def start(self):
        subprocess.run([os.path.join(SCRIPTS, "local-redis.sh"), "start", self.redis_dir],
                       check=True, stdout=subprocess.DEVNULL)
        self.started.append(("local-redis.sh", self.redis_dir))
        subprocess.run([os.path.join(SCRIPTS, "local-mariadb.sh"), "start", self.db_dir],
                       check=True, stdout=subprocess.DEVNULL)
        self.started.append(("local-mariadb.sh", self.db_dir))
        self.redis = read_env(os.path.join(self.redis_dir, "env"))
        self.db = read_env(os.path.join(self.db_dir, "env"))

    def stop(self):
        for script, path in reversed(self.started):
            subprocess.run([os.path.join(SCRIPTS, script), "stop", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started = []

    def sql(self, statement):
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--user=root", "--socket=" + self.db["LOCAL_MARIADB_SOCKET"],
             "--batch", "--skip-column-names", "slideshow"],
            input=statement, check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def seed(self, broadcast_count, sustained_count, foodbanks):
        """Seeds the display clients and writes the token files; returns their paths."""
        rows, broadcast, sustained = [], [], []
        for i in range(broadcast_count):
            token = "load-b-%06d" % i
            rows.append((token, BROADCAST_FOODBANK))
            broadcast.append("%s %d" % (token, BROADCAST_FOODBANK))
        for i in range(sustained_count):
            token = "load-s-%06d" % i
            fb = FOODBANK_BASE + i % foodbanks
            rows.append((token, fb))
            sustained.append("%s %d" % (token, fb))
        self.insert_clients(rows)
        paths = {}
        for name, lines in (("broadcast", broadcast), ("sustained", sustained)):
            paths[name] = os.path.join(self.work, name + "-tokens.txt")
            with open(paths[name], "w") as f:
                f.write("\n".join(lines) + "\n")
        return paths

    def insert_clients(self, rows):
        """Replaces every load display client by `rows`, (token, food bank) each."""
        self.sql("DELETE FROM SlideShowClients WHERE Token LIKE 'load-%';")
        for start in range(0, len(rows), 5000):
            values = ",".join("('Load display','%s',%d,0,1,'N/A','N/A')" % r
                              for r in rows[start:start + 5000])
            self.sql("INSERT INTO SlideShowClients (Name,Token,FoodbankID,Online,Version,MQTTUser,"
                     "MQTTPass) VALUES " + values + ";")

    def online_count(self):
        return int(self.sql("SELECT COUNT(*) FROM SlideShowClients WHERE Online = 1;") or 0)

    def client_ids(self, tokens):
        """The ids of the display clients with these tokens."""
        if not tokens:
            return set()
        out = self.sql("SELECT id FROM SlideShowClients WHERE Token IN (%s);" % ",".join(
            "'%s'" % t for t in sorted(tokens)))
        return {int(v) for v in out.split()}


class Service:
    def __init__(self, binary, servers, work, port, log_level="WARN"):
        self.binary, self.servers, self.port = binary, servers, port
        self.log_level = log_level
        self.extra_env = {}
        self.log_path = os.path.join(work, "service.log")
        self.proc = None
        self.starts = 0

    def start(self):
        # Where this run's lines begin in the shared log file.
        self.log_start = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
        for key, value in list(self.servers.redis.items()) + list(self.servers.db.items()):
            if key.startswith(("redis", "HALVERIN_")) or key == "skipTLS":
                env[key] = value
        env.update(unit_environment())
        env.update({"LOG_TO_CONSOLE_ONLY": "true", "LOG_LEVEL": self.log_level,
                    "port": "127.0.0.1:%d" % self.port})
        env.update(self.extra_env)
        self.log = open(self.log_path, "ab")
        # A profiler may run the service: LOAD_SERVICE_WRAPPER="heaptrack -o /tmp/run-%n", where
        # %n counts the service's starts.
        self.starts += 1
        wrapper = [arg.replace("%n", str(self.starts))
                   for arg in shlex.split(os.environ.get("LOAD_SERVICE_WRAPPER", ""))]
        self.proc = subprocess.Popen(wrapper + [self.binary], env=env,
                                     cwd=os.path.dirname(self.log_path),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the service exited with %s (see %s)" %
                                   (self.proc.returncode, self.log_path))
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=1) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("the service did not become healthy (see %s)" % self.log_path)

    def pid(self):
        """The service's own process, also when a wrapper started it."""
        pending = [self.proc.pid]
        while pending:
            pid = pending.pop()
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(self.binary):
                    return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    pending.extend(int(c) for c in f.read().split())
            except OSError:
                pass
        return self.proc.pid

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # The service itself: a wrapper would not pass the signal on.
            pid = self.pid()
            os.kill(pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                for stuck in {pid, self.proc.pid}:
                    try:
                        os.kill(stuck, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.wait()
        self.proc = None

    def records(self):
        """The JSON records this run of the service wrote."""
        with open(self.log_path, "rb") as f:
            f.seek(self.log_start)
            return list(json_objects(f))


class MetricSink:
    """otlp-sink, the test suite's stand-in OTLP collector: keeps the last value of each gauge
    that the service exports."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.endpoint = self.proc.stdout.readline().strip()
        if not self.endpoint.startswith("http://"):
            self.stop()
            raise RuntimeError("otlp-sink did not start")
        self.gauges = {}
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for rec in json_objects(self.proc.stdout):
            if rec.get("signal") != "metrics":
                continue
            for rm in rec["request"].get("resource_metrics", []):
                for sm in rm.get("scope_metrics", []):
                    for m in sm.get("metrics", []):
                        for point in m.get("gauge", {}).get("data_points", []):
                            value = point.get("as_int", point.get("as_double", 0))
                            with self.lock:
                                self.gauges[m["name"]] = (time.monotonic(), float(value))

    def gauge(self, name, newer_than):
        """The gauge's value from a collection after `newer_than` (monotonic), waiting up to
        10 s for one; None when none comes."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with self.lock:
                seen = self.gauges.get(name)
            if seen and seen[0] > newer_than:
                return seen[1]
            time.sleep(0.2)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class RelayWatch:
    """Every message on the relay channel in the order Redis took them. The service announces a
    session there (connected status) only after registering it, and the generator's events pass
    there too: an event can reach exactly the sessions announced before it, and the few being
    registered as it is fanned out."""

    CHANNEL = "vantelo-pub:slideshow-relay"

    def __init__(self, address):
        import redis  # python3-redis, installed with the test dependencies
        host, port = address.rsplit(":", 1)
        self.pubsub = redis.Redis(host=host, port=int(port), socket_timeout=10).pubsub()
        self.pubsub.subscribe(self.CHANNEL)
        deadline = time.monotonic() + 10
        while True:
            m = self.pubsub.get_message(timeout=1)
            if m and m["type"] == "subscribe":
                break
            if time.monotonic() > deadline:
                raise RuntimeError("no subscription to the relay channel")
        self.payloads = []
        self.cv = threading.Condition()
        self.done = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.done:
            m = self.pubsub.get_message(timeout=0.2)
            if m and m["type"] == "message":
                with self.cv:
                    self.payloads.append(m["data"])
                    self.cv.notify_all()

    def wait_events(self, count):
        """Waits (up to 10 s) until `count` of the generator's events have come by."""
        with self.cv:
            self.cv.wait_for(lambda: sum(b'"Message":"L' in p for p in self.payloads) >= count,
                             timeout=10)

    def close(self):
        self.done = True
        self.reader.join(timeout=10)
        self.pubsub.close()

    def owed_frames(self):
        """(frames the generator's events owe to sessions announced before them, sessions
        announced after the first event)."""
        announced = collections.defaultdict(set)
        owed, late, seen_event = 0, 0, False
        for raw in self.payloads:
            try:
                envelope = json.loads(raw)
                event = envelope["msg"]
                if event["EventType"] == 1:
                    status = json.loads(event["Message"])["status"]
                    if status == 1:
                        announced[envelope["fbID"]].add(envelope["clientID"])
                        late += seen_event
                    else:
                        announced[envelope["fbID"]].discard(envelope["clientID"])
                elif envelope["clientID"] == 0 and str(event["Message"]).startswith("L"):
                    seen_event = True
                    owed += len(announced[envelope["fbID"]])
            except (ValueError, KeyError, TypeError):
                continue
        return owed, late


def run_load(load_bin, mode, args, timeout, on_phase=None):
    """Runs slideshow-load (or slideshow-floor) and returns its JSON reports by phase;
    on_phase(name, report) is called as each report is printed."""
    cmd = [load_bin, mode, "--json"] + [str(a) for a in args]
    note("running " + " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(cmd)))
    reports = {}
    with tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True,
                                stdin=subprocess.DEVNULL)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            for rec in json_objects(proc.stdout):
                if "phase" in rec:
                    reports[rec["phase"]] = rec
                    if on_phase:
                        on_phase(rec["phase"], rec)
            proc.wait()
        finally:
            timer.cancel()
        err.seek(0)
        tail = "\n".join(err.read().splitlines()[-10:])
    if proc.returncode != 0 or not reports:
        raise RuntimeError("%s %s failed (status %d):\n%s" % (
            os.path.basename(load_bin), mode, proc.returncode, tail))
    return reports


class Table:
    """The report. Performance rows carry their budget and an informative verdict; correctness
    rows (check) decide the exit status."""

    def __init__(self):
        self.rows = []
        self.failed = []

    def add(self, scenario, measure, value, budget="", verdict=""):
        self.rows.append((scenario, measure, value, budget, verdict))

    def check(self, scenario, measure, value, expected, ok, detail=""):
        self.rows.append((scenario, measure, value, expected, "pass" if ok else "FAIL"))
        if not ok:
            self.failed.append("%s: %s: got %s, expected %s%s" % (
                scenario, measure, value, expected, "; " + detail if detail else ""))

    def report_failures(self):
        for line in self.failed:
            print("FAILED check " + line, flush=True)

    def print(self, out):
        head = ("scenario", "measure", "value", "budget", "")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        line = "  ".join("%-*s" % (widths[i], head[i]) for i in range(5)).rstrip()
        print(line, file=out)
        print("  ".join("-" * w for w in widths[:4]), file=out)
        for r in self.rows:
            print("  ".join("%-*s" % (widths[i], r[i]) for i in range(5)).rstrip(), file=out)


def fmt(value, digits=1):
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return "%.*f" % (digits, value)
    return str(value)


def verdict(ok):
    """Performance figures only: informative, never a failure of the run."""
    return "ok" if ok else "over"


def unit_environment():
    """The Environment= settings of the shipped systemd unit (the allocator's tunables): the
    service runs here as it runs deployed."""
    env = {}
    with open(os.path.join(SOURCE, "deploy", "systemd", "slideshow-socket.service")) as f:
        for line in f:
            if line.startswith("Environment="):
                key, _, value = line.strip()[len("Environment="):].partition("=")
                env[key] = value
    return env


def inspect(pid, when):
    """A look inside the churned service at its start and once its sessions are gone, e.g.
    LOAD_INSPECT="bench/load/heap_pages.py %p > /tmp/heap-%w.txt" (%p its pid, %w start or
    end)."""
    command = os.environ.get("LOAD_INSPECT")
    if command:
        subprocess.run(command.replace("%p", str(pid)).replace("%w", when), shell=True,
                       cwd=SOURCE)


def stalled_tokens(count, stalled):
    """The tokens of the sessions slideshow-load leaves unread: it spreads them the way
    Fleet::Open in fleet.cpp does and gives session i the i-th line of the token file."""
    return {"load-b-%06d" % i for i in range(count)
            if stalled > 0 and (i * stalled) // count != ((i + 1) * stalled) // count}


def main():
    # The fleet scenarios use this module's servers and service; one copy of it, not two.
    sys.modules.setdefault("drive", sys.modules[__name__])
    import fleet_run
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "release"))
    p.add_argument("--sessions", type=int, default=10000, help="hold and broadcast sessions")
    p.add_argument("--max-sessions", type=int, default=0,
                   help="hold-max sessions (default: the descriptor limit less a margin)")
    p.add_argument("--foodbanks", type=int, default=50, help="food banks of the sustained run")
    p.add_argument("--sustained-rates", default="100,250",
                   help="events per second of each sustained run, comma-separated")
    p.add_argument("--duration", type=float, default=20, help="sustained seconds")
    p.add_argument("--churn-seconds", type=float, default=60,
                   help="seconds of connecting and disconnecting, over three rounds")
    # Each worker holds a session for 0.05-1 s and opens the next at once: 500 workers make
    # about 1,000 sessions a second, within what the dispatch loop registers.
    p.add_argument("--churn-workers", type=int, default=500,
                   help="churn clients connecting and disconnecting at once")
    p.add_argument("--events", type=int, default=100, help="broadcast events")
    p.add_argument("--scenarios", default=",".join(SCENARIOS),
                   help="comma-separated, from: " + ", ".join(SCENARIOS))
    p.add_argument("--quick", action="store_true",
                   help="small counts and short runs: checks that everything works")
    p.add_argument("--threads", type=int, default=2,
                   help="generator threads (two read the broadcast faster than one)")
    p.add_argument("--json-out", help="also write every report to this file")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--busy", type=int, default=0,
                   help="cores to keep busy beside the run (a machine doing other work)")
    p.add_argument("--instances", type=int, default=1,
                   help="2 or more: the fleet scenarios (%s), each instance held by a load "
                   "process of its own at --sessions" % ", ".join(fleet_run.SCENARIOS))
    o = p.parse_args()

    known = fleet_run.SCENARIOS if o.instances > 1 else SCENARIOS
    if o.instances > 1 and "--scenarios" not in " ".join(sys.argv):
        o.scenarios = ",".join(known)
    scenarios = [s.strip() for s in o.scenarios.split(",") if s.strip()]
    for s in scenarios:
        if s not in known:
            p.error("unknown scenario %s" % s)
    if o.instances > 1 and o.quick:
        o.sessions = min(o.sessions, 500)
    elif o.quick:
        o.sessions, o.foodbanks, o.events, o.duration = 300, 5, 5, 3
        o.churn_seconds = 3
        o.sustained_rates = "20"
        o.max_sessions = o.max_sessions or 600
    try:
        rates = [int(r) for r in o.sustained_rates.split(",") if r.strip()]
    except ValueError:
        rates = []
    if not rates or min(rates) < 1:
        p.error("--sustained-rates takes whole numbers of events per second, like 100,250")

    o.build_dir = os.path.abspath(o.build_dir)  # the service runs in its own work directory
    service_bin = os.path.join(o.build_dir, "src", "slideshow-socket")
    load_bin = os.path.join(o.build_dir, "bench", "load", "slideshow-load")
    floor_bin = os.path.join(o.build_dir, "bench", "load", "slideshow-floor")
    sink_bin = os.path.join(o.build_dir, "tests", "support", "otlp-sink")
    for path in (service_bin, load_bin, floor_bin, sink_bin):
        if not os.access(path, os.X_OK):
            sys.exit("drive: %s is not built (cmake --preset release && cmake --build --preset "
                     "release)" % path)

    # Scenarios that measure a settled fleet wait this long after the last upgrade; the burst
    # scenario measures how soon a fresh fleet is reached.
    settle = 1 if o.quick else 10
    limit = raise_file_limit()
    max_sessions = o.max_sessions or max(0, limit - 1000)
    sustained_sessions = min(o.sessions, 10000)
    seeded_broadcast = max(o.sessions, max_sessions)
    build_type = ""
    cache = os.path.join(o.build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache):
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip()
    try:
        commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip() or "unknown"
    except OSError:  # no git: a source tree without its history
        commit = "unknown"

    work = tempfile.mkdtemp(prefix="slideshow-load.")
    servers = Servers(work)
    service = None
    table = Table()
    reports = {}
    url = None
    # Processes that only burn CPU, as other work on a shared machine would.
    hogs = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(o.busy)]
    try:
        servers.start()
        if o.instances > 1:
            reports = fleet_run.run(o, table, servers, work, {
                "service": service_bin, "load": load_bin}, scenarios)
            raise FleetDone()
        tokens = servers.seed(seeded_broadcast, sustained_sessions, o.foodbanks)
        port = free_port()
        url = "ws://127.0.0.1:%d/slideshow/connect" % port
        service = Service(service_bin, servers, work, port)
        redis = servers.redis["redisAddr"]
        common = ["--url", url, "--threads", o.threads, "--server-pid"]

        def fresh_service(log_level="WARN"):
            service.stop()
            service.log_level = log_level
            service.start()
            return service.pid()

        # What bare write() calls cost here in each pattern: the service's figures are read
        # against these.
        floor = {}

        def against_floor(scenario, value, floor_value, limit):
            if value is None or not floor_value:
                return
            ratio = value / floor_value
            table.add(scenario, "times the bare-write floor", "%.2fx" % ratio, "<= %.1fx" % limit,
                      verdict(ratio <= limit))

        pid = fresh_service()
        for scenario in scenarios:
            if scenario == "floor":
                r = run_load(floor_bin, "broadcast", [
                    "--sessions", o.sessions, "--events", o.events, "--interval-ms", 100,
                    "--frame-bytes", FRAME_BYTES], 600)["broadcast"]
                floor["broadcast_p99_ms"] = r["last_byte_p99_ms"]
                table.add("floor", "broadcast pattern, bare writes from 2 threads: burst to last "
                          "byte p50 / p99 / max (ms)", "%s / %s / %s" % (
                              fmt(r["last_byte_p50_ms"]), fmt(r["last_byte_p99_ms"]),
                              fmt(r["last_byte_max_ms"])))
                reports["floor-broadcast"] = r
                for rate in rates:
                    r = run_load(floor_bin, "sustained", [
                        "--sessions", sustained_sessions,
                        "--per-event", max(1, sustained_sessions // o.foodbanks),
                        "--events-per-second", rate, "--seconds", max(1, int(o.duration)),
                        "--frame-bytes", FRAME_BYTES], 600)["sustained"]
                    floor[("cpu_us_per_write", rate)] = r["cpu_us_per_write"]
                    table.add("floor", "sustained pattern, %d events/s: CPU per bare write (us)"
                              % rate, fmt(r["cpu_us_per_write"], 2))
                    reports["floor-sustained-%d" % rate] = r
            elif scenario == "hold":
                # The first scenario on a fresh process, so the growth is the sessions' own.
                pid = fresh_service()
                r = run_load(load_bin, "hold", common[:-1] + [
                    "--server-pid", pid, "--tokens", tokens["broadcast"], "--count", o.sessions,
                    "--hold-seconds", 5], 600)
                opened = r["opened"]
                per = held_rss_per_session(r)
                table.add("hold", "sessions open, time to open them", "%d of %d in %.1f s" % (
                    opened["sessions_open"], o.sessions, opened["open_seconds"]))
                table.add("hold", "sessions per second while opening",
                          fmt(opened["sessions_per_second"], 0), ">= 2000",
                          verdict(opened["sessions_per_second"] >= 2000))
                table.add("hold", "RSS growth per session, just opened (bytes)",
                          fmt(opened.get("server_rss_bytes_per_session"), 0))
                table.add("hold", "RSS growth per idle session, end of hold (bytes)",
                          fmt(per, 0), "<= 4096", verdict(per is not None and per <= 4096))
                reports["hold"] = r
            elif scenario == "hold-max":
                pid = fresh_service()
                r = run_load(load_bin, "hold", common[:-1] + [
                    "--server-pid", pid, "--tokens", tokens["broadcast"], "--count",
                    max_sessions, "--hold-seconds", 5], 900)
                opened = r["opened"]
                table.add("hold-max", "sessions open (descriptor limit %d)" % limit,
                          "%d of %d" % (opened["sessions_open"], max_sessions), ">= 19000",
                          verdict(opened["sessions_open"] >= min(19000, max_sessions)))
                table.add("hold-max", "RSS growth per idle session, end of hold (bytes)",
                          fmt(held_rss_per_session(r), 0))
                reports["hold-max"] = r
            elif scenario == "burst":
                # A fleet arriving at once, as after a restart: how soon is each display
                # registered, marked online and reached by an event?
                pid = fresh_service()
                online_at = {}

                def count_online_later(phase, report):
                    if phase != "opened":
                        return
                    def count():
                        online_at["online"] = servers.online_count()
                    threading.Timer(2.0, count).start()

                r = run_load(load_bin, "broadcast", common[:-1] + [
                    "--server-pid", pid, "--tokens", tokens["broadcast"], "--count",
                    max_sessions, "--concurrency", 2000, "--foodbank", BROADCAST_FOODBANK,
                    "--redis", redis, "--events", 1, "--event-timeout", 10, "--settle", 1],
                    900, on_phase=count_online_later)
                opened, b = r["opened"], r["broadcast"]
                n = opened["sessions_open"]
                table.add("burst", "sessions open, time to open them", "%d of %d in %.1f s" % (
                    n, max_sessions, opened["open_seconds"]))
                table.add("burst", "upgrade (handshake) p99 / max (ms)", "%s / %s" % (
                    fmt(opened.get("handshake_p99_ms")), fmt(opened.get("handshake_max_ms"))))
                online = online_at.get("online")
                table.add("burst", "marked online 2 s after the last upgrade",
                          "%s of %d" % (fmt(online), n), "all",
                          verdict(online is not None and online >= n))
                table.add("burst", "reached by an event published 1 s after the last upgrade",
                          "%d of %d" % (b["sessions_receiving"] - b["missed"], n), "all",
                          verdict(b["missed"] == 0))
                slow = [rec for rec in service.records()
                        if rec.get("msg") == "New sessions waited long to be registered"]
                table.add("burst", "registered within 1 s of the hand-off (service's own check)",
                          "all" if not slow else "%d late, longest %s ms" % (
                              sum(rec.get("sessions", 0) for rec in slow),
                              max(rec.get("max_wait_ms", 0) for rec in slow)),
                          "all", verdict(not slow))
                table.add("burst", "publish to last frame (ms)", fmt(b["last_frame_max_ms"]))
                reports["burst"] = r
            elif scenario == "broadcast":
                pid = fresh_service()
                r = run_load(load_bin, "broadcast", common[:-1] + [
                    "--server-pid", pid, "--tokens", tokens["broadcast"], "--count", o.sessions,
                    "--foodbank", BROADCAST_FOODBANK, "--redis", redis, "--events", o.events,
                    "--interval", 0.1, "--event-timeout", 10, "--settle", settle], 900)
                b = r["broadcast"]
                table.add("broadcast", "sessions receiving", fmt(b["sessions_receiving"]))
                table.add("broadcast", "publish to last frame p50 (ms)", fmt(b["last_frame_p50_ms"]))
                table.add("broadcast", "publish to last frame p99 (ms)", fmt(b["last_frame_p99_ms"]),
                          "<= 150", verdict(b["last_frame_p99_ms"] <= 150))
                against_floor("broadcast", b["last_frame_p99_ms"], floor.get("broadcast_p99_ms"), 1.5)
                table.add("broadcast", "publish to last frame max (ms)", fmt(b["last_frame_max_ms"]))
                table.add("broadcast", "frame latency p50 / p99 (ms)", "%s / %s" % (
                    fmt(b["latency_p50_ms"]), fmt(b["latency_p99_ms"])))
                table.check("broadcast", "missed frames", fmt(b["missed"]), "0", b["missed"] == 0,
                            "%d of %d events incomplete" % (b["events_incomplete"],
                                                            b["events_measured"]))
                table.check("broadcast", "duplicate frames", fmt(b["duplicates"]), "0",
                            b["duplicates"] == 0)
                reports["broadcast"] = r
            elif scenario == "sustained":
                for rate in rates:
                    pid = fresh_service()
                    watch = RelayWatch(redis)
                    try:
                        r = run_load(load_bin, "sustained", common[:-1] + [
                            "--server-pid", pid, "--tokens", tokens["sustained"], "--count",
                            sustained_sessions, "--redis", redis, "--duration", o.duration,
                            "--events-per-second", rate, "--settle", settle,
                            # Late frames are waited for: what is missed after this was lost.
                            "--drain", 30], 900)
                        watch.wait_events(r["sustained"]["events_published"])
                    finally:
                        watch.close()
                    s = r["sustained"]
                    # The generator expects every open session to receive from the first event
                    # on; one still being registered cannot yet.
                    owed, late = watch.owed_frames()
                    lost = max(0, owed - s["delivered"])
                    cpu = s.get("server_cpu_us_per_message")
                    table.add("sustained", "%d events/s over food banks / sessions" % rate,
                              "%d / %d" % (s["foodbanks"], s["sessions_receiving"]))
                    table.add("sustained", "delivered messages per second",
                              fmt(s["delivered_per_second_in_window"], 0))
                    table.add("sustained", "server CPU per delivered message (us)", fmt(cpu, 2),
                              "<= 9", verdict(cpu is not None and cpu <= 9))
                    against_floor("sustained", cpu, floor.get(("cpu_us_per_write", rate)), 1.3)
                    table.add("sustained", "frame latency p50 / p99 (ms)", "%s / %s" % (
                        fmt(s["latency_p50_ms"]), fmt(s["latency_p99_ms"])))
                    table.add("sustained", "sessions registered after the first event / frames "
                              "the generator missed", "%d / %d" % (late, s["missed"]))
                    table.check("sustained", "frames lost (owed to registered sessions, not "
                                "received 30 s after the last event), %d events/s" % rate,
                                str(lost), "0", lost == 0, "%d owed, %d delivered" % (
                                    owed, s["delivered"]))
                    table.check("sustained", "duplicate frames, %d events/s" % rate,
                                fmt(s["duplicates"]), "0", s["duplicates"] == 0)
                    reports["sustained-%d" % rate] = r
            elif scenario == "stall":
                # INFO, so that the drop lines can be counted; few sessions, little else logged.
                pid = fresh_service("INFO")
                # Each stalled session must be sent more than the kernel buffers of its
                # connection take (some MB) before its queue fills and the drop rule applies.
                count = min(o.sessions, 300)
                stalled = max(1, count // 10)
                events = 20 if o.quick else 120
                r = run_load(load_bin, "stall", common[:-1] + [
                    "--server-pid", pid, "--tokens", tokens["broadcast"], "--count", count,
                    "--stall", stalled, "--foodbank", BROADCAST_FOODBANK, "--redis", redis,
                    "--events", events, "--interval", 0.05, "--message-bytes", 65536,
                    "--hold-seconds", 2, "--settle", settle], 600)
                s = r["stall"]
                drops = [rec["msg"] for rec in service.records()
                         if "is full! Dropping message!" in rec.get("msg", "")]
                dropping = {int(m.split()[4]) for m in drops}
                stalled_ids = servers.client_ids(stalled_tokens(count, stalled))
                readers_dropping = sorted(dropping - stalled_ids)
                table.add("stall", "stalled / reading sessions", "%d / %s" % (
                    s["sessions_stalled"], fmt(s["sessions_receiving"])))
                table.check("stall", "readers' frames missed", fmt(s["missed"]), "0",
                            s["missed"] == 0)
                table.check("stall", "readers' duplicate frames", fmt(s["duplicates"]), "0",
                            s["duplicates"] == 0)
                table.add("stall", "readers' last frame p99 (ms)", fmt(s["last_frame_p99_ms"]))
                table.add("stall", "drop lines / clients dropping (of %d events)" % (events + 1),
                          "%d / %d" % (len(drops), len(dropping)))
                table.check("stall", "readers (not stalled) with drop lines",
                            str(len(readers_dropping)), "0", not readers_dropping,
                            "client ids %s" % readers_dropping[:20])
                reports["stall"] = r
                reports["stall"]["drop_lines"] = len(drops)
                reports["stall"]["clients_dropping"] = len(dropping)
            elif scenario == "large-slow":
                # One event of 1 MB to sessions that stopped reading: what the kernel does not
                # take stays unsent, and it must be held once, not once per session.
                pid = fresh_service()
                count = min(o.sessions, 200 if o.quick else 2000)
                stalled = count - max(1, count // 100)
                r = run_load(load_bin, "stall", common[:-1] + [
                    "--server-pid", pid, "--tokens", tokens["broadcast"], "--count", count,
                    "--stall", stalled, "--foodbank", BROADCAST_FOODBANK, "--redis", redis,
                    "--events", 1, "--warmup", 0, "--message-bytes", LARGE_EVENT_BYTES,
                    "--hold-seconds", 2, "--settle", settle], 600)
                s = r["stall"]
                growth = s.get("server_rss_kib_after", 0) - s.get("server_rss_kib_before", 0)
                per_session = growth * 1024.0 / max(1, stalled)
                table.add("large-slow", "stalled / reading sessions, event bytes",
                          "%d / %s, %d" % (stalled, fmt(s["sessions_receiving"]),
                                           LARGE_EVENT_BYTES))
                table.add("large-slow", "unsent bytes left in the stalled clients' kernels (MB)",
                          fmt(s["stalled_unread_bytes"] / 1e6, 1))
                table.check("large-slow", "readers' frames missed", fmt(s["missed"]), "0",
                            s["missed"] == 0)
                table.add("large-slow", "service RSS growth per stalled session (bytes)",
                          fmt(per_session, 0), "<= 16384", verdict(per_session <= 16384))
                reports["large-slow"] = r
            elif scenario == "churn":
                workers = min(o.sessions, o.churn_workers)
                # Sessions cut by an earlier service's stop are still marked online.
                servers.sql("UPDATE SlideShowClients SET Online = 0;")
                # The registry's size is the live-connections gauge, collected every second.
                sink = MetricSink(sink_bin)
                try:
                    service.extra_env = {"OTEL_EXPORTER_OTLP_ENDPOINT": sink.endpoint,
                                         "OTEL_METRIC_EXPORT_INTERVAL": "1000"}
                    pid = fresh_service()
                    service.extra_env = {}
                    inspect(pid, "start")
                    rounds, rss, registry = [], [rss_kib(pid)], []
                    for n in range(CHURN_ROUNDS):
                        rounds.append(run_load(load_bin, "churn", common[:-1] + [
                            "--server-pid", pid, "--tokens", tokens["broadcast"], "--count",
                            workers, "--duration", max(1.0, o.churn_seconds / CHURN_ROUNDS),
                            "--lifetime-min", 0.05, "--lifetime-max", 1, "--close", "reset"],
                            600)["churn"])
                        # The sweep runs every 30 s and takes the ended sessions out; sessions
                        # still waiting to be registered when it runs go at the next one. A
                        # quick run waits for that after its last round only.
                        ended = time.monotonic()
                        swept = not o.quick or n == CHURN_ROUNDS - 1
                        limit_s = 2 * SWEEP_SECONDS + 5 if swept else 0
                        while True:
                            live = sink.gauge("slideshow.connections.live", time.monotonic())
                            waited = time.monotonic() - ended
                            if live == 0 or waited >= limit_s:
                                break
                        registry.append((live, waited, swept))
                        # The next sweep gives the freed memory back.
                        time.sleep(0 if o.quick else SWEEP_SECONDS + 2)
                        rss.append(rss_kib(pid))
                    inspect(pid, "end")
                    refused = sum(1 for rec in service.records()
                                  if rec.get("msg", "").startswith("Failed to hand client"))
                    online = servers.online_count()
                finally:
                    sink.stop()
                    fresh_service()  # without the collector, for what follows
                opened = sum(r["opened"] for r in rounds)
                seconds = sum(r["seconds"] for r in rounds)
                table.add("churn", "sessions opened and closed", "%d in %.0f s" % (opened, seconds))
                table.add("churn", "admissions per second", fmt(opened / max(seconds, 1e-9), 0))
                table.check("churn", "sessions refused, no room to register them in 30 s",
                            str(refused), "0", refused == 0)
                # Every session is gone after a round's sweeps: the memory they took must
                # have gone back too, busy machine or quiet. Beyond the bound or growing from
                # round to round, the run fails, as it does on lost work.
                grown = max(v - rss[0] for v in rss[1:])
                table.check("churn", "RSS after each round and sweep (KiB, from %d)" % rss[0],
                            " / ".join(str(v) for v in rss[1:]),
                            "<= start + %d" % CHURN_RSS_BOUND_KIB,
                            grown <= CHURN_RSS_BOUND_KIB,
                            "%d KiB above the start" % grown)
                if not o.quick:  # a quick run does not wait for the sweeps between rounds
                    table.check("churn", "RSS growth over the last round (KiB)",
                                str(rss[-1] - rss[-2]), "<= %d" % CHURN_ROUND_GROWTH_KIB,
                                rss[-1] - rss[-2] <= CHURN_ROUND_GROWTH_KIB)
                registered = " / ".join("n/a" if v is None else "%d after %.0f s" % (v, w)
                                        for v, w, _ in registry)
                unswept = [i + 1 for i, (v, _, swept) in enumerate(registry)
                           if swept and v != 0]
                table.check("churn", "registered sessions after each round (%s)" % (
                    "the last round's sweeps" if o.quick else "its sweeps"), registered,
                    "0 once swept", not unswept,
                    "not all swept %d s after round %s" % (2 * SWEEP_SECONDS + 5, unswept))
                table.check("churn", "displays still online in the table", str(online), "0",
                            online == 0)
                reports["churn"] = {"rounds": rounds, "rss_kib": rss, "refused": refused,
                                    "registered": [v for v, _, _ in registry],
                                    "online_after": online}
            if service.proc.poll() is not None:
                raise RuntimeError("the service ended during %s (see %s)" % (scenario, service.log_path))
    except FleetDone:
        pass
    except (RuntimeError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        note("stopped: %s" % e)
        if table.rows:
            table.print(sys.stdout)
        table.report_failures()
        return 1
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
        if service:
            service.stop()
        servers.stop()
        if o.keep:
            note("work directory kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    print("slideshow-socket load run, %s, commit %s, build %s (%s), LOG_LEVEL WARN, console "
          "logging only, descriptor limit %d, %d cores%s" % (
              datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), commit,
              os.path.relpath(o.build_dir, SOURCE), build_type or "?", limit, os.cpu_count(),
              ", %d instances" % o.instances if o.instances > 1 else ""))
    table.print(sys.stdout)
    if o.json_out:
        with open(o.json_out, "w") as f:
            json.dump(reports, f, indent=1)
    if table.failed:
        table.report_failures()
        return 1
    note("every correctness check passed; performance figures are for reading")
    return 0


if __name__ == "__main__":
    sys.exit(main())
