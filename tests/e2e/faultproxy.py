"""A TCP proxy on a free loopback port that the test can break while traffic flows through it.

Modes (set from the test's thread; each call returns once the proxy applied it):

- pass: bytes are forwarded both ways as they come.
- blackhole: a network partition. Connections stay open and new ones are accepted, but nothing
  crosses in either direction and nobody is told: no reset, no close. What the two sides send
  meanwhile is held (up to HOLD_CAP a direction, then they are simply not read), and a peer's
  close or reset waits too. Back to pass or delay, the partition heals: what was held is
  delivered in order and held closes follow it. A connection accepted during the partition
  reaches the target only then.
- reset: every open connection is reset (SO_LINGER 0) on both sides, and new ones are reset as
  they arrive.
- delay: as pass, each chunk read is forwarded `seconds` later.

One thread runs a selector loop; it is a daemon, and close() stops and joins it.
"""

import collections
import errno
import selectors
import socket
import struct
import threading
import time

PASS, BLACKHOLE, RESET, DELAY = "pass", "blackhole", "reset", "delay"
HOLD_CAP = 4 << 20
CHUNK = 65536
_LINGER_ZERO = struct.pack("ii", 1, 0)


def _abort(sock):
    """Closes with a reset rather than a FIN."""
    if sock is None:
        return
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _LINGER_ZERO)
    except OSError:
        pass
    sock.close()


class _Side:
    """One socket of a link and the bytes read from it that are not yet forwarded."""

    def __init__(self, sock):
        self.sock = sock
        self.held = collections.deque()  # [due, memoryview] in order
        self.held_bytes = 0
        self.eof = False  # the peer closed its sending side
        self.broken = False  # the peer reset, or a read failed
        self.shut = False  # our sending side towards this socket is shut
        self.interest = 0


class _Link:
    """One accepted connection and its connection to the target."""

    def __init__(self, proxy, client):
        self.proxy = proxy
        self.client = _Side(client)
        self.upstream = None  # a _Side once a connect has started
        self.connected = False
        self.closed = False

    def sides(self):
        return [s for s in (self.client, self.upstream) if s is not None]

    def other(self, side):
        return self.upstream if side is self.client else self.client

    def start_connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.upstream = _Side(sock)
        err = sock.connect_ex(self.proxy.target)
        if err == 0:
            self.connected = True
        elif err not in (errno.EINPROGRESS, errno.EAGAIN):
            self.abort()

    def on_event(self, side, mask):
        if self.closed:
            return
        if side is self.upstream and not self.connected and mask & selectors.EVENT_WRITE:
            err = side.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self.abort()  # target not listening: the client sees a reset
                return
            self.connected = True
        if mask & selectors.EVENT_READ:
            self.read(side)

    def read(self, side):
        try:
            data = side.sock.recv(CHUNK)
        except BlockingIOError:
            return
        except OSError:
            side.broken = True
            return
        if not data:
            side.eof = True
            return
        due = time.monotonic() + (self.proxy.delay if self.proxy.mode == DELAY else 0.0)
        side.held.append([due, memoryview(data)])
        side.held_bytes += len(data)
        self.proxy.held_bytes += len(data)

    def flush(self, src, dst, now):
        """Writes what src holds and is due to dst; False when the link was aborted."""
        delayed = self.proxy.mode == DELAY
        while src.held and (not delayed or src.held[0][0] <= now):
            chunk = src.held[0][1]
            try:
                n = dst.sock.send(chunk)
            except BlockingIOError:
                return True
            except OSError:
                self.abort()
                return False
            src.held_bytes -= n
            self.proxy.held_bytes -= n
            if n == len(chunk):
                src.held.popleft()
            else:
                src.held[0][1] = chunk[n:]
        if src.eof and not src.held and not dst.shut:
            dst.shut = True
            try:
                dst.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        return True

    def service(self, now):
        """Forwards what can go now and updates the selector; for every link after each
        round of events."""
        if self.closed:
            return
        mode = self.proxy.mode
        if mode in (PASS, DELAY):
            if self.upstream is None:
                self.start_connect()
                if self.closed:
                    return
            if self.connected:
                if self.client.broken or self.upstream.broken:
                    self.abort()  # a reset on one side is passed on to the other
                    return
                if not self.flush(self.client, self.upstream, now):
                    return
                if not self.flush(self.upstream, self.client, now):
                    return
                if self.client.shut and self.upstream.shut:  # both directions ended
                    self.close()
                    return
        self.watch(now)

    def watch(self, now):
        forwarding = self.proxy.mode in (PASS, DELAY) and self.connected
        delayed = self.proxy.mode == DELAY
        for side in self.sides():
            want = 0
            if not side.eof and not side.broken and side.held_bytes < HOLD_CAP \
                    and (side is self.client or self.connected):
                want |= selectors.EVENT_READ
            other = self.other(side)
            pending = other.held if other is not None else None
            if side is self.upstream and not self.connected:
                want |= selectors.EVENT_WRITE
            elif forwarding and pending and (not delayed or pending[0][0] <= now):
                # Not before the chunk is due: the loop's timeout wakes it then.
                want |= selectors.EVENT_WRITE
            self.proxy.watch(side, want, self)

    def next_due(self):
        return min((s.held[0][0] for s in self.sides() if s.held), default=None)

    def _release(self):
        self.closed = True
        for side in self.sides():
            self.proxy.watch(side, 0, self)
            self.proxy.held_bytes -= side.held_bytes
            side.held.clear()
            side.held_bytes = 0
        self.proxy.links.discard(self)

    def abort(self):
        if self.closed:
            return
        self._release()
        for side in self.sides():
            _abort(side.sock)

    def close(self):
        if self.closed:
            return
        self._release()
        for side in self.sides():
            side.sock.close()


class FaultProxy:
    """A proxy from 127.0.0.1:port to target (host, port), in pass mode at first."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.mode = PASS
        self.delay = 0.0
        self.accepted = 0  # connections accepted so far
        self.held_bytes = 0  # read and not yet forwarded, both directions, every link
        self.links = set()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1024)
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._commands = collections.deque()
        self._stopping = False
        self.error = None  # what ended the loop early
        self._sel.register(self._listener, selectors.EVENT_READ, None)
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._run, daemon=True,
                                        name=f"faultproxy-{self.port}")
        self._thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    # --- control, from any thread ---

    def set_mode(self, mode, delay=0.0):
        assert mode in (PASS, BLACKHOLE, RESET, DELAY), mode
        if not self._thread.is_alive():
            raise AssertionError(f"proxy on port {self.port} has stopped: {self.error!r}")
        done = threading.Event()
        self._commands.append((mode, delay, done))
        self._wake()
        if not done.wait(10) or self.error is not None:
            raise AssertionError(f"proxy on port {self.port} did not switch to {mode}: "
                                 f"{self.error!r}")

    def pass_through(self):
        self.set_mode(PASS)

    def blackhole(self):
        self.set_mode(BLACKHOLE)

    def reset(self):
        self.set_mode(RESET)

    def delay_by(self, seconds):
        self.set_mode(DELAY, seconds)

    def open_links(self):
        return len(self.links)

    def close(self):
        """Stops the loop and closes every socket; safe to repeat."""
        if not self._thread.is_alive():
            return
        self._stopping = True
        self._wake()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    # --- the loop's own ---

    def watch(self, side, want, link):
        if want == side.interest:
            return
        if side.interest == 0:
            self._sel.register(side.sock, want, (link, side))
        elif want == 0:
            self._sel.unregister(side.sock)
        else:
            self._sel.modify(side.sock, want, (link, side))
        side.interest = want

    def _apply(self, mode, delay):
        self.mode, self.delay = mode, delay
        if mode == RESET:
            for link in list(self.links):
                link.abort()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # out of descriptors and the like: the client waits in the backlog
            self.accepted += 1
            if self.mode == RESET:
                _abort(sock)
                continue
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.links.add(_Link(self, sock))

    def _timeout(self):
        if self.mode != DELAY:
            return None
        dues = [d for d in (link.next_due() for link in self.links) if d is not None]
        return max(0.0, min(dues) - time.monotonic()) if dues else None

    def _run(self):
        try:
            while not self._stopping:
                for key, mask in self._sel.select(self._timeout()):
                    if key.fileobj is self._listener:
                        self._accept()
                    elif key.fileobj is self._wake_r:
                        try:
                            self._wake_r.recv(4096)
                        except BlockingIOError:
                            pass
                    else:
                        link, side = key.data
                        link.on_event(side, mask)
                while self._commands:
                    mode, delay, done = self._commands.popleft()
                    self._apply(mode, delay)
                    done.set()
                now = time.monotonic()
                for link in list(self.links):
                    link.service(now)
        except BaseException as e:
            self.error = e
            raise
        finally:
            for link in list(self.links):
                link.close()
            while self._commands:
                self._commands.popleft()[2].set()
            self._sel.close()
            self._listener.close()
            self._wake_r.close()
            self._wake_w.close()
