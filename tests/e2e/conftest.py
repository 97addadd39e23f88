"""Shared fixtures: run the built service as a child process and read its JSON log lines;
throwaway Redis and MariaDB servers for a test module; the display directory table; a
stand-in OpenTelemetry collector that shows what the service exports."""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import faultproxy
import support

BIN = os.environ.get("SLIDESHOW_BIN", "")
SINK_BIN = os.environ.get("OTLP_SINK_BIN", "")
SOURCE_DIR = os.environ.get("SLIDESHOW_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(SOURCE_DIR, "scripts")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: waits out the protocol's real time limits (tens of seconds); runs in CI")


def _parse(line):
    """The record of a JSON line; None for a line that is not a JSON object."""
    try:
        rec = json.loads(line)
    except ValueError:
        return None
    return rec if isinstance(rec, dict) else None


class Service:
    """The service binary running in its own working directory, stdout parsed line by line."""

    def __init__(self, env=None, cwd=None, dotenv=None):
        if not BIN or not os.path.exists(BIN):
            pytest.fail("SLIDESHOW_BIN does not name the built binary")
        self.cwd = cwd or tempfile.mkdtemp(prefix="slideshow-e2e-")
        if dotenv is not None:
            with open(os.path.join(self.cwd, ".env"), "w") as f:
                f.write(dotenv)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
        full_env.update({"LOG_TO_CONSOLE_ONLY": "true"})
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        self.proc = subprocess.Popen(
            [BIN], cwd=self.cwd, env=full_env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # every stdout line, raw
        self._q = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._q), daemon=True).start()
        threading.Thread(target=self._drain_err, daemon=True).start()

    def _pump(self, stream, q):
        for raw in stream:
            q.put(raw.decode("utf-8", "replace").rstrip("\n"))
        q.put(None)

    def _drain_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def records(self):
        return [r for r in (_parse(line) for line in self.lines) if r is not None]

    def drain(self):
        """Takes in every line printed so far."""
        while True:
            try:
                line = self._q.get_nowait()
            except queue.Empty:
                return
            if line is None:
                self._q.put(None)
                return
            self.lines.append(line)

    def msgs(self):
        self.drain()
        return [r.get("msg") for r in self.records()]

    def wait_for(self, predicate, timeout=15.0):
        """Returns the first record (new or already seen) that satisfies predicate."""
        for line in self.lines:
            rec = _parse(line)
            if rec is not None and predicate(rec):
                return rec
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching record within {timeout}s; got {self.lines}")
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"service ended before a matching record; got {self.lines}")
            self.lines.append(line)
            rec = _parse(line)
            if rec is not None and predicate(rec):
                return rec

    def wait_msg(self, msg, timeout=15.0):
        return self.wait_for(lambda r: r.get("msg") == msg, timeout)

    def count(self, predicate):
        self.drain()
        return len([r for r in self.records() if predicate(r)])

    def wait_count(self, predicate, n, timeout=15.0):
        """Waits until at least n records satisfy predicate; returns them."""
        support.wait_until(lambda: self.count(predicate) >= n, timeout,
                           what=f"{n} matching records")
        return [r for r in self.records() if predicate(r)]

    def wait_msg_prefix(self, prefix, timeout=15.0):
        return self.wait_for(lambda r: str(r.get("msg", "")).startswith(prefix), timeout)

    def log_excerpt(self, last=40):
        self.drain()
        return "\n".join(self.lines[-last:] + ["--- stderr ---"] + self.stderr[-10:])

    def wait_signals_caught(self, timeout=15.0):
        """Waits until the process handles SIGINT and SIGTERM itself (from /proc)."""
        want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("SigCgt:") and int(line.split()[1], 16) & want == want:
                            return
            except FileNotFoundError:
                break
            time.sleep(0.01)
        raise AssertionError("the service never took over SIGINT and SIGTERM")

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        self.wait_signals_caught()
        self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=20.0):
        code = self.proc.wait(timeout=timeout)
        while True:  # collect the rest of stdout
            try:
                line = self._q.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    @property
    def alive(self):
        return self.proc.poll() is None


@pytest.fixture
def start_service():
    started = []

    def start(**kwargs):
        svc = Service(**kwargs)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.kill()


def _run_script(script, command, directory, timeout, attempts=3):
    """Runs a local server script; a start is retried (a free port can be taken by another
    run between choosing and binding it). Fails with the script's own output."""
    path = os.path.join(SCRIPTS, script)
    for attempt in range(attempts):
        done = subprocess.run([path, command, directory], timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode == 0:
            return
        output = done.stdout.decode(errors="replace")
        subprocess.run([path, "stop", directory], timeout=timeout,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pytest.fail(f"{script} {command} failed {attempts} times: {output}")


class LocalRedis:
    """A plain Redis server on a free loopback port (scripts/local-redis.sh)."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.start()

    def start(self):
        _run_script("local-redis.sh", "start", self.dir, timeout=60)
        self.env = support.read_env_file(os.path.join(self.dir, "env"))
        self.port = int(self.env["LOCAL_REDIS_PORT"])

    def stop(self):
        subprocess.run([os.path.join(SCRIPTS, "local-redis.sh"), "stop", self.dir],
                       timeout=60, stdout=subprocess.DEVNULL)

    def crash(self):
        """Ends the server with SIGKILL, as a crash would; waits until its port refuses."""
        with open(os.path.join(self.dir, "redis.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        support.wait_refused(self.port, what="the killed Redis server gone")

    def start_again(self):
        """A fresh server (empty) on the same port, after stop() or crash()."""
        done = subprocess.run([os.path.join(SCRIPTS, "local-redis.sh"), "start", self.dir],
                              env=dict(os.environ, LOCAL_REDIS_PORT=str(self.port)), timeout=60,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert done.returncode == 0, done.stdout.decode(errors="replace")

    def service_env(self):
        return {"redisAddr": self.env["redisAddr"], "skipTLS": self.env["skipTLS"]}

    def client(self):
        import redis
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=support.WAIT)

    def subscribers(self):
        return self.client().pubsub_numsub(support.RELAY_CHANNEL)[0][1]

    def subscriber_ids(self):
        """Ids of the connections subscribed to some channel."""
        return {c["id"] for c in self.client().client_list(_type="pubsub") if int(c["sub"]) > 0}

    def listen(self):
        return RelayListener(self)


class RelayListener:
    """Collects every message on the relay channel, from the moment it is created, on a server
    (or one node of a cluster: every node hears every PUBLISH) that has client()."""

    def __init__(self, redis_server):
        self._pubsub = redis_server.client().pubsub()
        self._pubsub.subscribe(support.RELAY_CHANNEL)
        self.messages = []
        self.arrivals = []  # monotonic time of each message, by index
        self._cv = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        # Subscribed (confirmed by the server) before anything is published.
        deadline = time.monotonic() + support.WAIT
        while True:
            m = self._pubsub.get_message(timeout=0.2)
            if m and m["type"] == "subscribe":
                break
            if time.monotonic() > deadline:
                raise AssertionError("relay listener not subscribed")
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                m = self._pubsub.get_message(timeout=0.2)
            except Exception:  # the server went away
                return
            if m and m["type"] == "message":
                with self._cv:
                    self.messages.append(m["data"].decode())
                    self.arrivals.append(time.monotonic())
                    self._cv.notify_all()

    def wait_for(self, predicate, timeout=support.WAIT):
        with self._cv:
            deadline = time.monotonic() + timeout
            while True:
                for m in self.messages:
                    if predicate(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching relay message; got {self.messages}")
                self._cv.wait(left)

    def wait_exact(self, text, timeout=support.WAIT):
        return self.wait_for(lambda m: m == text, timeout)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        try:
            self._pubsub.close()
        except Exception:
            pass


class LocalMariaDB:
    """A MariaDB server with the SlideShowClients table (scripts/local-mariadb.sh)."""

    def __init__(self, directory):
        self.dir = str(directory)
        _run_script("local-mariadb.sh", "start", self.dir, timeout=180)
        self.env = support.read_env_file(os.path.join(self.dir, "env"))
        self.socket = self.env["LOCAL_MARIADB_SOCKET"]
        self.schema = self.env["HALVERIN_DB_SCHEMA"]

    def stop(self):
        subprocess.run([os.path.join(SCRIPTS, "local-mariadb.sh"), "stop", self.dir],
                       timeout=180, stdout=subprocess.DEVNULL)

    def service_env(self):
        return {k: v for k, v in self.env.items() if k.startswith("HALVERIN_")}

    def _connect(self):
        import pymysql
        return pymysql.connect(unix_socket=self.socket, user="root", database=self.schema,
                               autocommit=True)

    def add_client(self, name, foodbank, token=None):
        """Inserts a display client; returns (id, token)."""
        token = token or "tok-" + os.urandom(12).hex()
        conn = self._connect()
        try:
            with conn.cursor() as cur:
                cur.execute(
                    "INSERT INTO SlideShowClients (Name, Token, FoodbankID, Online, Version,"
                    " MQTTUser, MQTTPass) VALUES (%s, %s, %s, 0, 1, 'N/A', 'N/A')",
                    (name, token, foodbank))
                return cur.lastrowid, token
        finally:
            conn.close()

    def add_clients(self, names, foodbank):
        """Inserts a display client for each name at once; returns [(id, token)] in order."""
        tokens = ["tok-" + os.urandom(12).hex() for _ in names]
        conn = self._connect()
        try:
            with conn.cursor() as cur:
                cur.executemany(
                    "INSERT INTO SlideShowClients (Name, Token, FoodbankID, Online, Version,"
                    " MQTTUser, MQTTPass) VALUES (%s, %s, %s, 0, 1, 'N/A', 'N/A')",
                    [(name, token, foodbank) for name, token in zip(names, tokens)])
                cur.execute("SELECT Token, id FROM SlideShowClients WHERE FoodbankID = %s",
                            (foodbank,))
                ids = dict(cur.fetchall())
            return [(ids[token], token) for token in tokens]
        finally:
            conn.close()

    def online(self, client_id):
        conn = self._connect()
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT Online FROM SlideShowClients WHERE id = %s", (client_id,))
                row = cur.fetchone()
                return None if row is None else row[0]
        finally:
            conn.close()


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    server = LocalRedis(tmp_path_factory.mktemp("redis"))
    yield server
    server.stop()


@pytest.fixture
def own_redis(tmp_path):
    """A Redis server for one test, which may stop it."""
    server = LocalRedis(tmp_path / "redis")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def mariadb(tmp_path_factory):
    if shutil.which("mariadbd") is None and not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("mariadbd is not installed")
    server = LocalMariaDB(tmp_path_factory.mktemp("mariadb"))
    yield server
    server.stop()


def _launch(started, redis=None, db=None, env=None, wait_subscribed=True):
    """Starts the service on a free port with the given Redis and database; waits until it
    listens and, with Redis, until its relay subscription is in place."""
    port = support.free_port()
    # Nothing from the caller's environment decides where the service connects.
    full = {k: None for k in ("redisAddr", "redisClusterAddrs", "redisPass", "redisUser",
                              "redisDB", "skipTLS", "LOG_LEVEL", "APP_ENV")}
    full.update({k: None for k in os.environ if k.startswith("HALVERIN_")})
    full["port"] = f":{port}"
    if redis is not None:
        full.update(redis.service_env())
    if db is not None:
        full.update(db.service_env())
    full.update(env or {})
    before = redis.subscriber_ids() if redis is not None and wait_subscribed else set()
    svc = Service(env=full)
    started.append(svc)
    svc.port = port
    support.wait_listening(port, svc.proc)
    if redis is not None and wait_subscribed:
        support.wait_until(lambda: redis.subscriber_ids() - before,
                           what="service subscribed to the relay")
    return svc


@pytest.fixture
def start_slideshow():
    """Starts services for one test; they are killed when the test ends."""
    started = []
    yield lambda **kw: _launch(started, **kw)
    for svc in started:
        svc.kill()


@pytest.fixture(scope="module")
def start_module_slideshow():
    """Starts services shared by the tests of a module; killed when the module ends."""
    started = []
    yield lambda **kw: _launch(started, **kw)
    for svc in started:
        svc.kill()


@pytest.fixture(scope="module")
def svc(redis_server, mariadb, start_module_slideshow):
    """One service for a module's tests, on the module's Redis and database."""
    return start_module_slideshow(redis=redis_server, db=mariadb)


@pytest.fixture
def publish(redis_server):
    """Publishes a payload on the relay channel, as the monolith does."""
    client = redis_server.client()
    return lambda payload: client.publish(support.RELAY_CHANNEL, payload)


@pytest.fixture
def relay(redis_server):
    listener = redis_server.listen()
    yield listener
    listener.close()


class OtlpSink:
    """The stand-in collector (otlp-sink) in a child process: every export request it receives,
    in arrival order, and commands that change how it answers."""

    def __init__(self):
        if not SINK_BIN or not os.path.exists(SINK_BIN):
            pytest.fail("OTLP_SINK_BIN does not name the built otlp-sink")
        self.proc = subprocess.Popen([SINK_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._cv = threading.Condition(threading.RLock())
        self.endpoint = None
        self.requests = []  # (signal, request as protobuf JSON)
        self._answers = []  # answers to commands
        self._ended = False
        self.stderr = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._drain_err, daemon=True).start()
        with self._cv:
            if not self._cv.wait_for(lambda: self.endpoint or self._ended, support.WAIT) \
                    or not self.endpoint:
                self.close()
                pytest.fail(f"otlp-sink did not start: {''.join(self.stderr)}")

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cv:
                if self.endpoint is None:
                    self.endpoint = line
                else:
                    msg = json.loads(line)
                    if "signal" in msg:
                        self.requests.append((msg["signal"], msg["request"]))
                    else:
                        self._answers.append(msg)
                self._cv.notify_all()
        with self._cv:
            self._ended = True
            self._cv.notify_all()

    def _drain_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def command(self, line):
        """Sends accept, hang, "delay MS" or "fail CODE"; returns once the sink applied it."""
        with self._cv:
            seen = len(self._answers)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        with self._cv:
            if not self._cv.wait_for(lambda: len(self._answers) > seen, support.WAIT):
                raise AssertionError(f"otlp-sink did not answer {line!r}")
            answer = self._answers[seen]
        assert answer == {"ok": line}, answer

    def of(self, signal):
        with self._cv:
            return [r for s, r in self.requests if s == signal]

    def spans(self):
        return [span for r in self.of("traces") for span in support.decode_spans(r)]

    def collections(self):
        """One entry per metric export: {"resource": ..., "metrics": {name: ...}}."""
        return [support.decode_metrics(r) for r in self.of("metrics")]

    def log_records(self):
        return [rec for r in self.of("logs") for rec in support.decode_logs(r)]

    def wait(self, probe, timeout=support.WAIT, what="condition"):
        """Waits until probe() returns something true, checking at every new request."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                result = probe()
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what} not exported within {timeout}s; "
                                         f"{len(self.requests)} requests received")
                self._cv.wait(min(left, 0.5))

    def wait_spans(self, predicate, n=1, timeout=support.WAIT):
        """At least n exported spans that satisfy predicate; returns all of them."""
        def probe():
            found = [s for s in self.spans() if predicate(s)]
            return found if len(found) >= n else None
        return self.wait(probe, timeout, what=f"{n} matching spans")

    def wait_span(self, predicate, timeout=support.WAIT):
        return self.wait_spans(predicate, 1, timeout)[0]

    def wait_collection(self, predicate, after=-1, timeout=support.WAIT):
        """(index, collection) of the first metric export after index `after` that satisfies
        predicate."""
        def probe():
            for i, c in enumerate(self.collections()):
                if i > after and predicate(c):
                    return i, c
            return None
        return self.wait(probe, timeout, what="a matching metric collection")

    def wait_log(self, predicate, timeout=support.WAIT):
        def probe():
            return next((r for r in self.log_records() if predicate(r)), None)
        return self.wait(probe, timeout, what="a matching log record")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()  # the sink ends at the end of its input
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def otlp_sink():
    sink = OtlpSink()
    yield sink
    sink.close()


@pytest.fixture(scope="module")
def module_otlp_sink():
    sink = OtlpSink()
    yield sink
    sink.close()


@pytest.fixture
def fault_proxy():
    """Makes fault-injecting proxies to (host, port) for one test; closed when it ends."""
    made = []

    def make(host, port):
        proxy = faultproxy.FaultProxy(host, port)
        made.append(proxy)
        return proxy

    yield make
    for proxy in made:
        proxy.close()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A 3+3 Redis cluster shared by the tests of a module."""
    import fleet  # imported here: fleet imports this module
    c = fleet.RedisCluster(tmp_path_factory.mktemp("cluster"))
    yield c
    c.stop()
