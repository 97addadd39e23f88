"""A fleet on loopback for the black-box tests: a Redis cluster of primaries with replicas,
HAProxy started on deploy/haproxy.cfg with a certificate from a private CA, displays that
reconnect as real screens do (over TLS through HAProxy, or plain straight to an instance), and
what each service instance's log says about the sessions it holds."""

import collections
import ctypes
import errno
import hashlib
import heapq
import json
import os
import random
import re
import selectors
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import redis

import conftest
import faultproxy
import support
from support import OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, encode_frame, upgrade_request

SOURCE_DIR = os.environ.get("SLIDESHOW_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HAPROXY_CFG = os.path.join(SOURCE_DIR, "deploy", "haproxy.cfg")


def _can_bind(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def cluster_port():
    """A free port whose cluster bus port (+10000) is free too."""
    for _ in range(1000):
        port = random.randint(20000, 55000)
        if _can_bind(port) and _can_bind(port + 10000):
            return port
    raise AssertionError("no free port pair for a cluster node")


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process goes, even on a crash."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


PR_SET_PDEATHSIG = 1


def stop_process(proc, sig=signal.SIGTERM, timeout=10.0):
    """Ends a child by its PID: `sig`, then SIGKILL if it lingers."""
    if proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --- Redis cluster ---

class RedisNode:
    """One redis-server with cluster mode on, in its own directory, a child of this process."""

    def __init__(self, directory, node_timeout_ms):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.node_timeout_ms = node_timeout_ms
        self.proc = None
        for _ in range(20):
            self.port = cluster_port()
            if self._launch():
                return
        raise AssertionError(f"redis-server did not start in {directory}")

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _launch(self):
        """False when another process took the port first."""
        log = os.path.join(self.dir, "redis.log")
        with open(os.path.join(self.dir, "redis.conf"), "w") as f:
            # Replicas sync at once and report an offset within a second: CLUSTER SLOTS lists
            # a replica only then.
            f.write(f"port {self.port}\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\n"
                    f"dir {self.dir}\nlogfile {log}\nsave \"\"\nappendonly no\n"
                    f"maxclients 10000\nrepl-diskless-sync-delay 0\n"
                    f"repl-ping-replica-period 1\ncluster-enabled yes\n"
                    f"cluster-config-file nodes.conf\n"
                    f"cluster-node-timeout {self.node_timeout_ms}\n"
                    # A replica takes over however long its primary has been silent: a test
                    # that wants a shard without failover kills both of its nodes.
                    f"cluster-replica-validity-factor 0\n")
        start = os.path.getsize(log) if os.path.exists(log) else 0
        self.proc = subprocess.Popen(
            ["redis-server", os.path.join(self.dir, "redis.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + support.WAIT
        while time.monotonic() < deadline:
            text = _read_from(log, start)
            if self.proc.poll() is not None:
                if "Address already in use" in text:
                    return False
                raise AssertionError(f"redis-server exited: {text}")
            if "Ready to accept connections" in text:
                return True
            time.sleep(0.02)
        stop_process(self.proc)
        raise AssertionError(f"redis-server not ready within {support.WAIT}s: {log}")

    @property
    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def client(self, timeout=support.WAIT):
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=timeout,
                           socket_connect_timeout=timeout)

    def kill(self):
        """SIGKILL, as a crash; returns once the port refuses connections."""
        self.proc.kill()
        self.proc.wait()
        support.wait_refused(self.port, what=f"redis {self.address} gone")

    @staticmethod
    def kill_together(nodes):
        """SIGKILL to every one at the same moment, so that no client moves from one dying
        node to another; returns once all their ports refuse connections."""
        for n in nodes:
            n.proc.kill()
        for n in nodes:
            n.proc.wait()
            support.wait_refused(n.port, what=f"redis {n.address} gone")

    def start_again(self):
        """The same node (its nodes.conf kept) on the same port."""
        for _ in range(50):
            if self._launch():
                return
            time.sleep(0.1)
        raise AssertionError(f"redis {self.address} could not get its port back")

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)


def _read_from(path, offset):
    try:
        with open(path, errors="replace") as f:
            f.seek(offset)
            return f.read()
    except FileNotFoundError:
        return ""


class RedisCluster:
    """`primaries` primaries with `replicas` replicas each, made by redis-cli --cluster create."""

    def __init__(self, directory, primaries=3, replicas=1, node_timeout_ms=2000):
        self.dir = str(directory)
        self.replicas_per_primary = replicas
        self.nodes = []
        try:
            for i in range(primaries * (1 + replicas)):
                self.nodes.append(RedisNode(os.path.join(self.dir, f"node{i}"), node_timeout_ms))
            done = subprocess.run(
                ["redis-cli", "--cluster", "create", *[n.address for n in self.nodes],
                 "--cluster-replicas", str(replicas), "--cluster-yes"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            assert done.returncode == 0, done.stdout.decode(errors="replace")
            self.wait_healthy()
        except BaseException:
            self.stop()
            raise

    def service_env(self):
        return {"redisClusterAddrs": ";".join(n.address for n in self.nodes), "skipTLS": "true"}

    def alive_nodes(self):
        return [n for n in self.nodes if n.alive]

    def node_at(self, address):
        return next(n for n in self.nodes if n.address == address)

    def publish(self, payload):
        """PUBLISH on a live node; every node's subscribers receive it. Returns the receivers
        on that node."""
        return self.alive_nodes()[0].client().publish(support.RELAY_CHANNEL, payload)

    def topology(self, via=None):
        """{slot range start: (primary address, [replica addresses])} from CLUSTER SLOTS."""
        node = via or self.alive_nodes()[0]
        out = {}
        for entry in node.client().execute_command("CLUSTER", "SLOTS"):
            start, _, primary, *replicas = entry
            addr = lambda n: f"{n[0].decode() or '127.0.0.1'}:{n[1]}"  # noqa: E731
            out[start] = (addr(primary), sorted(addr(r) for r in replicas))
        return out

    def shard_of_slot(self, slot):
        """(primary node, replica nodes) serving `slot`."""
        node = self.alive_nodes()[0]
        for entry in node.client().execute_command("CLUSTER", "SLOTS"):
            if entry[0] <= slot <= entry[1]:
                primary = self.node_at(f"127.0.0.1:{entry[2][1]}")
                return primary, [self.node_at(f"127.0.0.1:{r[1]}") for r in entry[3:]]
        raise AssertionError(f"no node serves slot {slot}")

    def channel_slot(self):
        return self.alive_nodes()[0].client().execute_command("CLUSTER", "KEYSLOT",
                                                              support.RELAY_CHANNEL)

    def owner_of(self, slot, via):
        """The primary `via` sees for `slot`, or None."""
        for entry in via.client().execute_command("CLUSTER", "SLOTS"):
            if entry[0] <= slot <= entry[1]:
                return f"127.0.0.1:{entry[2][1]}"
        return None

    def healthy(self, expect_nodes=None):
        """Every live node: state ok, every other node connected, the replicas attached and
        listed in CLUSTER SLOTS (clients read the map there)."""
        nodes = self.alive_nodes()
        expect = expect_nodes if expect_nodes is not None else len(self.nodes)
        want_replicas = expect - expect // (1 + self.replicas_per_primary)
        for n in nodes:
            try:
                c = n.client(timeout=2)
                if "cluster_state:ok" not in c.execute_command("CLUSTER", "INFO").decode():
                    return False
                lines = c.execute_command("CLUSTER", "NODES").decode().splitlines()
                up = [line for line in lines if " connected" in line and "fail" not in line
                      and "handshake" not in line]
                if len(up) != expect or sum("slave" in line for line in up) != want_replicas:
                    return False
                listed = set()
                for entry in c.execute_command("CLUSTER", "SLOTS"):
                    for node in entry[2:]:
                        listed.add(node[2].decode())
                if len(listed) != expect:
                    return False
            except redis.RedisError:
                return False
        return True

    def wait_healthy(self, timeout=60.0):
        support.wait_until(self.healthy, timeout, what="the Redis cluster healthy")

    def stop(self):
        for n in self.nodes:
            n.stop()


# --- TLS ---

def _openssl(*args):
    done = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60)
    assert done.returncode == 0, f"openssl {' '.join(args)}: {done.stdout.decode(errors='replace')}"


class PrivateCA:
    """A certificate authority of the test's own, made with the openssl CLI in `directory`, and
    the server certificates it signs for localhost and 127.0.0.1. Nothing outlives the test's
    directory."""

    def __init__(self, directory):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2",
                 "-subj", "/CN=slideshow test CA",
                 "-addext", "basicConstraints=critical,CA:true",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def server_cert(self, name):
        """A new key and certificate for localhost and 127.0.0.1 with a random serial; returns
        the path of one PEM file holding the certificate and then the key, as HAProxy's crt
        takes it."""
        base = os.path.join(self.dir, name)
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", base + ".key", "-out", base + ".csr",
                 "-subj", "/CN=localhost")
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key,
                 "-set_serial", "0x" + os.urandom(16).hex(), "-days", "2", "-extfile", ext,
                 "-out", base + ".crt")
        pem = base + ".pem"
        with open(pem, "w") as out:
            for part in (".crt", ".key"):
                with open(base + part) as f:
                    out.write(f.read())
        return pem

    def client_context(self):
        """What a display trusts: this CA alone, with the host name checked."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.cert)
        return ctx


def fingerprint(cert):
    """SHA-256 of a certificate: DER bytes (getpeercert(binary_form=True)) or the path of a PEM
    file whose first block is the certificate."""
    if isinstance(cert, str):
        with open(cert) as f:
            text = f.read()
        end = text.index(ssl.PEM_FOOTER) + len(ssl.PEM_FOOTER)
        cert = ssl.PEM_cert_to_DER_cert(text[text.index(ssl.PEM_HEADER):end])
    return hashlib.sha256(cert).hexdigest()


TLS_NAME = "localhost"  # the name displays ask for (SNI) and check in the certificate


def bind_source(sock, source):
    """Binds the client socket to the loopback address `source`, and makes its close a reset:
    a TIME_WAIT left on another address than 127.0.0.1 would hold its port against a service
    that listens on every address (port=:PORT) on a port support.free_port found free."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.bind((source, 0))


class Conn(support.Conn):
    """support.Conn over TLS when `context` is given, from `source` (a loopback address) when
    given."""

    def __init__(self, port, context=None, source=None, timeout=support.WAIT):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if source:
                bind_source(raw, source)
            raw.settimeout(timeout)
            raw.connect(("127.0.0.1", port))
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock = raw if context is None else context.wrap_socket(
                raw, server_hostname=TLS_NAME)
        except BaseException:
            raw.close()
            raise
        self.buf = b""
        self.timeout = timeout


# --- HAProxy ---

class HAProxy:
    """haproxy -db on deploy/haproxy.cfg. The file reads its addresses from the environment: the
    listen addresses (a port each for TLS and plain HTTP), the stats socket and the certificate,
    a new one from a private CA in the directory, are set here; `settings` adds the servers
    (SLIDESHOW_A, SLIDESHOW_B) and any other variable the file reads."""

    def __init__(self, directory, settings, config=HAPROXY_CFG):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.socket_path = os.path.join(self.dir, "haproxy.sock")
        self.log_path = os.path.join(self.dir, "haproxy.log")
        self.ca = PrivateCA(os.path.join(self.dir, "ca"))
        self.cert_path = self.ca.server_cert("slideshow")
        # The file's defaults, not the caller's environment, decide what is not set here.
        env = {k: v for k, v in os.environ.items() if not k.startswith("SLIDESHOW_")}
        env.update(settings)
        for attempt in range(5):
            self.port = support.free_port()
            self.tls_port = support.free_port()
            env["SLIDESHOW_LISTEN"] = f"127.0.0.1:{self.port}"
            env["SLIDESHOW_LISTEN_TLS"] = f"127.0.0.1:{self.tls_port}"
            env["SLIDESHOW_TLS_CERT"] = self.cert_path
            env["SLIDESHOW_STATS_SOCKET"] = self.socket_path
            env["SLIDESHOW_MAXCONN"] = "2000"
            self._log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(["haproxy", "-f", config, "-db"], env=env,
                                         stdout=self._log, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_parent)
            try:
                support.wait_until(self._ready, what="HAProxy listening")
                return
            except AssertionError:
                stop_process(self.proc)
                self._log.close()
                if "Address already in use" not in self.log() and \
                        "cannot bind socket" not in self.log():
                    raise AssertionError(f"HAProxy did not start: {self.log()}") from None
        raise AssertionError(f"HAProxy found no free port: {self.log()}")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"HAProxy exited: {self.log()}")
        try:
            for port in (self.port, self.tls_port):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            self.command("show info")
            return True
        except OSError:
            return False

    def client_context(self):
        """An SSL context that trusts the certificates HAProxy is given here."""
        return self.ca.client_context()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def command(self, line):
        """One command on the stats socket; its whole answer."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(line.encode() + b"\n")
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out.decode(errors="replace")
                out += chunk

    def stat_rows(self):
        """Every row of "show stat" as {column: value}."""
        lines = self.command("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        return [dict(zip(header, line.split(","))) for line in lines[1:] if line]

    def stats(self):
        """{server name: {"status": ..., "scur": current sessions}} of the backend."""
        out = {}
        for row in self.stat_rows():
            if row.get("pxname") == "slideshow" and row.get("svname") not in (
                    "FRONTEND", "BACKEND", None):
                out[row["svname"]] = {"status": row["status"], "scur": int(row["scur"] or 0)}
        return out

    def frontend(self):
        """The frontend's row of "show stat" (dreq: requests denied)."""
        return next(row for row in self.stat_rows()
                    if row.get("pxname") == "slideshow" and row.get("svname") == "FRONTEND")

    def table(self, name="per_source"):
        """{source address as HAProxy keys it: {stored counter: value}} from "show table"."""
        out = {}
        for line in self.command(f"show table {name}").splitlines():
            if line.startswith("#") or "key=" not in line:
                continue
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            out[fields.pop("key")] = {k: int(v) for k, v in fields.items() if v.isdigit()}
        return out

    def status(self, server):
        return self.stats()[server]["status"]

    def wait_status(self, server, status, timeout=support.WAIT):
        """Waits until the server's check state is `status`: "UP" or "DOWN" for good, not
        "UP 1/2" (one more failure takes it out, as at start) nor "DOWN 1/2"; returns when."""
        support.wait_until(lambda: self.status(server) == status, timeout,
                           interval=0.02, what=f"HAProxy server {server} {status}")
        return time.monotonic()

    def replace_cert(self, pem_path):
        """Renews the certificate as an operator does: the new PEM written over the configured
        file, then handed to the running process over the stats socket (set ssl cert, commit
        ssl cert). The payload ends at the first empty line, so the PEM has none."""
        with open(pem_path) as f:
            pem = "\n".join(line for line in f.read().splitlines() if line.strip())
        tmp = self.cert_path + ".new"
        with open(tmp, "w") as f:
            f.write(pem + "\n")
        os.replace(tmp, self.cert_path)
        answer = self.command(f"set ssl cert {self.cert_path} <<\n{pem}\n")
        assert "Transaction created" in answer or "Transaction updated" in answer, answer
        answer = self.command(f"commit ssl cert {self.cert_path}")
        assert "Success!" in answer, answer

    def stop(self):
        stop_process(self.proc)
        self._log.close()


# --- displays that reconnect ---

class _Screen:
    def __init__(self, index, token):
        self.index = index
        self.token = token
        self.sock = None
        self.buf = b""
        self.upgraded = False
        self.connects = 0  # upgrades answered 101
        self.attempts = 0
        self.final = None  # why it stopped reconnecting
        self.frames = []  # (connection number, monotonic time, text payload)
        self.ends = []  # (connection number, why)
        self.refusals = collections.Counter()  # status line of refused upgrades
        self.certs = []  # DER certificate the balancer showed, one per TLS handshake
        self.step = None  # of the current connection: connect, handshake, request, open


class Screens:
    """Displays through one address, read by one thread through a selector. A display whose
    connection ends (or whose upgrade is refused) connects again after a random 0.2-0.5 s, as
    the real screens do; 401 stops it for good (its token is gone). Pings are answered.

    tls: an SSLContext to connect with (wss://), or None for plain ws://; source: the loopback
    address the displays connect from (all of 127.0.0.0/8 is local), as if behind one NAT."""

    def __init__(self, port, tokens, backoff=(0.2, 0.5), tls=None, source=None):
        self.port = port
        self.backoff = backoff
        self.tls = tls
        self.source = source
        self._cv = threading.Condition()
        self._sel = selectors.DefaultSelector()
        self._due = []  # heap of (time, index) for connection attempts
        self._stop = False
        self.screens = []
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._run, daemon=True, name="screens")
        self._thread.start()
        self.add(tokens)

    def add(self, tokens):
        """More displays, connecting at once; returns their indexes."""
        with self._cv:
            first = len(self.screens)
            for token in tokens:
                screen = _Screen(len(self.screens), token)
                self.screens.append(screen)
                heapq.heappush(self._due, (0.0, screen.index))
        self._wake()
        return list(range(first, first + len(tokens)))

    def __len__(self):
        return len(self.screens)

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    # --- the reader thread ---

    def _run(self):
        while True:
            with self._cv:
                if self._stop:
                    return
                now = time.monotonic()
                while self._due and self._due[0][0] <= now:
                    _, i = heapq.heappop(self._due)
                    self._connect(self.screens[i])
                timeout = min(0.1, self._due[0][0] - now) if self._due else 0.1
            for key, mask in self._sel.select(max(0.0, timeout)):
                if key.data is None:
                    try:
                        self._wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                    continue
                with self._cv:
                    self._event(key.data, mask)
                    self._cv.notify_all()

    def _connect(self, screen):
        if screen.final or self._stop:
            return
        screen.attempts += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.source:
            bind_source(sock, self.source)
        err = sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            self._retry(screen, f"connect: {os.strerror(err)}")
            return
        screen.sock, screen.buf, screen.upgraded = sock, b"", False
        screen.step = "connect"
        self._sel.register(sock, selectors.EVENT_WRITE, screen)

    def _retry(self, screen, why):
        screen.ends.append((screen.connects, why))
        if screen.final or self._stop:
            return
        heapq.heappush(self._due, (time.monotonic() + random.uniform(*self.backoff),
                                   screen.index))

    def _drop(self, screen, why):
        try:
            self._sel.unregister(screen.sock)
        except (KeyError, ValueError):
            pass
        screen.sock.close()
        screen.sock, screen.upgraded = None, False
        self._retry(screen, why)

    def _want(self, screen, events):
        self._sel.modify(screen.sock, events, screen)

    def _event(self, screen, mask):
        if screen.sock is None:
            return
        if screen.step == "connect":
            err = screen.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self._drop(screen, f"connect: {os.strerror(err)}")
                return
            screen.step = "request"
            if self.tls is not None:
                # The wrapped socket takes over the descriptor: registered again under it.
                self._sel.unregister(screen.sock)
                screen.sock = self.tls.wrap_socket(screen.sock, server_hostname=TLS_NAME,
                                                   do_handshake_on_connect=False)
                self._sel.register(screen.sock, selectors.EVENT_WRITE, screen)
                screen.step = "handshake"
        if screen.step == "handshake":
            try:
                screen.sock.do_handshake()
            except ssl.SSLWantReadError:
                self._want(screen, selectors.EVENT_READ)
                return
            except ssl.SSLWantWriteError:
                self._want(screen, selectors.EVENT_WRITE)
                return
            except (OSError, ValueError) as e:
                self._drop(screen, f"tls: {e!r}")
                return
            screen.certs.append(screen.sock.getpeercert(binary_form=True))
            screen.step = "request"
        if screen.step == "request":
            try:
                screen.sock.send(upgrade_request(self.port, screen.token).encode())
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                self._want(screen, selectors.EVENT_WRITE)
                return
            except OSError as e:
                self._drop(screen, f"send: {e!r}")
                return
            screen.step = "open"
            self._want(screen, selectors.EVENT_READ)
            return
        try:
            chunk = screen.sock.recv(65536)
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            # A TLS record without data for the application (a session ticket, say).
            return
        except OSError as e:
            self._drop(screen, f"read: {e!r}")
            return
        if not chunk:
            self._drop(screen, "closed")
            return
        screen.buf += chunk
        # Bytes TLS has decrypted already are not seen by the selector.
        while isinstance(screen.sock, ssl.SSLSocket) and screen.sock.pending():
            screen.buf += screen.sock.recv(screen.sock.pending())
        self._parse(screen)

    def _parse(self, screen):
        buf = screen.buf
        if not screen.upgraded:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                return
            status = buf[:end].split(b"\r\n")[0].decode(errors="replace")
            if not status.startswith("HTTP/1.1 101 "):
                screen.refusals[status] += 1
                if status.startswith("HTTP/1.1 401 "):
                    screen.final = status
                self._drop(screen, f"refused: {status}")
                return
            screen.upgraded = True
            screen.connects += 1
            buf = buf[end + 4:]
        now = time.monotonic()
        while (frame := support.take_frame(buf)) is not None:
            opcode, payload, buf = frame
            if opcode == OP_PING:
                try:
                    screen.sock.sendall(encode_frame(OP_PONG, payload))
                except OSError:
                    pass
            elif opcode == OP_CLOSE:
                screen.frames.append((screen.connects, now, b"close"))
            else:
                screen.frames.append((screen.connects, now, payload))
        screen.buf = buf

    # --- the test's side ---

    def send_text(self, index, text):
        """A text frame on the display's current connection; False when it has none."""
        with self._cv:
            screen = self.screens[index]
            if screen.sock is None or not screen.upgraded:
                return False
            try:
                screen.sock.setblocking(True)
                screen.sock.sendall(encode_frame(OP_TEXT, text))
            except OSError:
                return False
            finally:
                screen.sock.setblocking(False)
            return True

    def wait(self, predicate, timeout=support.WAIT, what="condition"):
        """Waits until predicate(screens) is true, re-checking at every event."""
        with self._cv:
            deadline = time.monotonic() + timeout
            while True:
                result = predicate(self.screens)
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what} not reached within {timeout}s; {self.summary()}")
                self._cv.wait(min(left, 0.1))

    def wait_open(self, indexes=None, min_connects=1, timeout=support.WAIT):
        """The displays at `indexes` (all) are upgraded, each with at least `min_connects`
        connections so far."""
        indexes = range(len(self.screens)) if indexes is None else indexes
        self.wait(lambda s: all(s[i].upgraded and s[i].connects >= min_connects
                                for i in indexes), timeout,
                  what=f"{len(indexes)} displays open ({min_connects} connection(s) each)")

    def wait_payload(self, payload, indexes=None, timeout=support.WAIT):
        """Every display at `indexes` (all) has received this text payload."""
        indexes = range(len(self.screens)) if indexes is None else indexes
        self.wait(lambda s: all(any(p == payload for _, _, p in s[i].frames) for i in indexes),
                  timeout, what=f"{payload!r} at {len(indexes)} displays")

    def payloads(self, index):
        with self._cv:
            return [p for _, _, p in self.screens[index].frames]

    def connects(self, index):
        with self._cv:
            return self.screens[index].connects

    def summary(self):
        open_ = sum(s.upgraded for s in self.screens)
        refusals = collections.Counter()
        for s in self.screens:
            refusals.update(s.refusals)
        ends = collections.Counter(why for s in self.screens for _, why in s.ends[-1:])
        return (f"{open_}/{len(self.screens)} open; refusals {dict(refusals)}; "
                f"last ends {dict(ends)}")

    def close(self):
        with self._cv:
            self._stop = True
        self._wake()
        self._thread.join(timeout=support.WAIT)
        for s in self.screens:
            if s.sock is not None:
                s.sock.close()
        self._sel.close()
        self._wake_r.close()
        self._wake_w.close()


# --- what an instance's log says ---

CONNECTED = re.compile(r"^Client (\d+) for FB (\d+) connected!$")
DISCONNECTING = re.compile(r"^Client (\d+) disconnecting$")


class SessionLog:
    """The sessions one service instance holds, read from its log incrementally: a session
    counts from "Client N for FB F connected!" (registered for events) to "Client N
    disconnecting"."""

    def __init__(self, svc):
        self.svc = svc
        self._seen = 0
        self.connected = collections.Counter()  # client id: sessions opened
        self.held = collections.Counter()  # client id: sessions open now
        self.messages = []

    def update(self):
        self.svc.drain()
        lines = self.svc.lines
        while self._seen < len(lines):
            line = lines[self._seen]
            self._seen += 1
            try:
                msg = json.loads(line).get("msg", "")
            except (ValueError, AttributeError):
                continue
            self.messages.append(msg)
            if m := CONNECTED.match(msg):
                cid = int(m[1])
                self.connected[cid] += 1
                self.held[cid] += 1
            elif m := DISCONNECTING.match(msg):
                cid = int(m[1])
                if self.held[cid] > 0:
                    self.held[cid] -= 1
        return self

    def holds(self):
        """Client ids with a session open here."""
        self.update()
        return {cid for cid, n in self.held.items() if n > 0}

    def has(self, msg):
        self.update()
        return msg in self.messages


def mariadb_exec(mariadb, sql, args=()):
    """One statement as root on the test's MariaDB."""
    import pymysql
    conn = pymysql.connect(unix_socket=mariadb.socket, user="root", database=mariadb.schema,
                           autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.execute(sql, args)
            return cur.rowcount
    finally:
        conn.close()


# --- service instances ---

def pubsub_clients(nodes):
    """(node address, client id) of every connection subscribed to a channel."""
    out = set()
    for n in nodes:
        try:
            for c in n.client(timeout=2).client_list(_type="pubsub"):
                if int(c["sub"]) > 0:
                    out.add((n.address, c["id"]))
        except redis.RedisError:
            pass
    return out


class Instance:
    """One service instance on a port of its own, kept across restarts; `start` is the
    conftest start_service fixture, which kills what it started when the test ends."""

    def __init__(self, name, start, env, nodes):
        self.name = name
        self._start = start
        self.port = support.free_port()
        self.nodes = nodes  # the Redis nodes its subscription may land on
        self.env = {k: None for k in ("redisAddr", "redisClusterAddrs", "redisPass", "redisUser",
                                      "redisDB", "skipTLS", "LOG_LEVEL", "APP_ENV")}
        self.env.update({k: None for k in os.environ if k.startswith("HALVERIN_")})
        self.env.update(env)
        self.env["port"] = f":{self.port}"
        self.svc = None
        self.log = None
        self.subscribed_on = None
        self.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        """Starts the binary and waits until it listens and its relay subscription is made;
        notes the node it subscribed on."""
        before = pubsub_clients(self.nodes)
        self.svc = self._start(env=self.env)
        self.svc.port = self.port
        support.wait_listening(self.port, self.svc.proc)
        new = support.wait_until(lambda: pubsub_clients(self.nodes) - before,
                                 what=f"instance {self.name} subscribed to the relay")
        self.subscribed_on = next(iter(new))[0]
        self.log = SessionLog(self.svc)

    def stop(self):
        """SIGTERM; returns the exit status."""
        return self.svc.stop(signal.SIGTERM)

    def holds(self):
        return self.log.holds()

    def health(self):
        return support.http_get(self.port, "/").status


def steer_subscription(inst, cluster, target):
    """Moves the instance's relay subscription onto `target` by closing its connection where
    it is held (CLIENT KILL), as a network fault would: it goes to the next node in turn. The
    instance must be the only subscriber on the cluster."""
    for _ in range(3 * len(cluster.nodes)):
        held = pubsub_clients(cluster.alive_nodes())
        assert len(held) == 1, held
        address, client_id = next(iter(held))
        if address == target.address:
            inst.subscribed_on = address
            return
        cluster.node_at(address).client().execute_command("CLIENT", "KILL", "ID", client_id)
        support.wait_until(lambda: pubsub_clients(cluster.alive_nodes()) - held,
                           what="the subscription made again")
    raise AssertionError(f"the subscription never landed on {target.address}")


class Listener(conftest.RelayListener):
    """Every message on the relay channel, subscribed on one node of the cluster, with the
    time each arrived."""

    def events(self, event_type):
        """(time, envelope, decoded Message) of the events of this type heard so far."""
        out = []
        with self._cv:
            messages = list(zip(self.arrivals, self.messages))
        for t, text in messages:
            try:
                envelope = json.loads(text)
                if envelope["msg"]["EventType"] == event_type:
                    out.append((t, envelope, json.loads(envelope["msg"]["Message"])))
            except (ValueError, KeyError, TypeError):
                continue
        return out


# --- one test's fleet ---

BACKOFF = (0.2, 0.5)  # a display's wait before it reconnects; HAProxy checks every second


class Fleet:
    """Instances, HAProxy in front of them and the displays of one test; all stopped at its
    end, whatever its outcome. `cluster` is a RedisCluster, `db` the test's MariaDB and
    `start_service` conftest's fixture."""

    def __init__(self, directory, start_service, db, cluster):
        self.dir, self.start_service = str(directory), start_service
        self.db, self.cluster = db, cluster
        self.instances = {}
        self.haproxy = None
        self.screens = []
        self.proxies = []

    def instance(self, name, env=None):
        env = dict(env or self.cluster.service_env())
        env.update(self.db.service_env())
        inst = Instance(name, self.start_service, env, self.cluster.nodes)
        self.instances[name] = inst
        return inst

    def balance(self, a, b, **settings):
        """HAProxy on the shipped file, servers a and b, and any other variable the file reads;
        returns once both servers are UP."""
        self.haproxy = HAProxy(os.path.join(self.dir, "haproxy"),
                               {"SLIDESHOW_A": a.address, "SLIDESHOW_B": b.address, **settings})
        for server in ("a", "b"):
            self.haproxy.wait_status(server, "UP")
        return self.haproxy

    def clients(self, n, fb, label):
        """n rows in the directory; returns [(id, token)]."""
        names = [f"fleet-{label}-{i}-{time.monotonic_ns()}" for i in range(n)]
        return self.db.add_clients(names, fb)

    def displays(self, rows, port=None, source=None):
        """Reconnecting displays for these rows: on wss:// through HAProxy, or on plain ws://
        straight to the instance on `port` (the private side); from the loopback address
        `source` when given."""
        tokens = [t for _, t in rows]
        if port is None:
            screens = Screens(self.haproxy.tls_port, tokens, BACKOFF,
                              tls=self.haproxy.client_context(), source=source)
        else:
            screens = Screens(port, tokens, BACKOFF, source=source)
        self.screens.append(screens)
        return screens

    def proxy(self, node):
        p = faultproxy.FaultProxy("127.0.0.1", node.port)
        self.proxies.append(p)
        return p

    def where(self, ids):
        """{instance name: the ids among `ids` it holds a session of}."""
        return {name: inst.holds() & set(ids) for name, inst in self.instances.items()
                if inst.svc.alive}

    def wait_held(self, ids, by=None, timeout=support.WAIT):
        """Every id has a session on exactly one instance (on `by` when given); returns where."""
        ids = set(ids)

        def settled():
            where = self.where(ids)
            held = [cid for got in where.values() for cid in got]
            if sorted(held) != sorted(ids):
                return None
            if by is not None and where[by] != ids:
                return None
            return where
        return support.wait_until(settled, timeout, interval=0.05,
                                  what=f"{len(ids)} sessions held once each")

    def close(self):
        """Stops everything, each part even when an earlier one failed to stop."""
        parts = [s.close for s in self.screens] + [p.close for p in self.proxies]
        if self.haproxy is not None:
            parts.append(self.haproxy.stop)
        errors = []
        for stop in parts:
            try:
                stop()
            except Exception as e:  # noqa: BLE001 - reported after the rest is stopped
                errors.append(e)
        if errors:
            raise errors[0]
