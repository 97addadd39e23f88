"""The relay path under stress, against the real binary: large relay messages back to back with
small ones, and many messages of mixed sizes while displays come and go. Every message within
the relay's size cap that is addressed to a connected display arrives; a longer one is dropped
with an error line and reaches nobody."""

import collections
import json
import random
import socket
import string
import struct
import threading
import time

import pytest

import support
from support import OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, client_message, open_display, relay_event


# The longest relay message (the published text) the service takes.
MAX_RELAY_MESSAGE = 1 << 20


def dropped_line(size):
    return f"Relay message of {size} bytes dropped: larger than {MAX_RELAY_MESSAGE} bytes"


def open_new(svc, mariadb, fb):
    name = f"stress-{fb}-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, fb)
    return cid, open_display(svc, token, name)


@pytest.mark.parametrize("size", [MAX_RELAY_MESSAGE, MAX_RELAY_MESSAGE + 1, 4000 * 1024,
                                  8 * 1024 * 1024])
def test_small_events_after_a_large_one_keep_arriving(svc, mariadb, publish, size):
    cid, d = open_new(svc, mariadb, 7001)
    other_cid, other = open_new(svc, mariadb, 7002)
    try:
        big = "x" * (size - len(relay_event(cid, 7001, 2, "")))
        publish(relay_event(cid, 7001, 2, big))
        publish(relay_event(cid, 7001, 2, "right after"))
        if size <= MAX_RELAY_MESSAGE:
            got = [d.next_message(30).payload for _ in range(2)]
            assert sorted(got, key=len) == [client_message(2, "right after"),
                                            client_message(2, big)]
        else:
            # Read past and dropped; the next frame after it is the one published after it.
            assert d.next_message(30).payload == client_message(2, "right after")
            assert svc.wait_msg(dropped_line(size))["level"] == "ERROR"
        time.sleep(1)
        publish(relay_event(0, 7002, 2, "for the food bank"))
        publish(relay_event(cid, 7001, 2, "later"))
        assert other.next_message(10).payload == client_message(2, "for the food bank")
        assert d.next_message(10).payload == client_message(2, "later")
    finally:
        d.close()
        other.close()


# --- many messages of mixed sizes while displays come and go ---

FOODBANKS = (7101, 7102, 7103)
NOBODY_FOODBANK = 7199  # no display belongs to it
NOBODY_CLIENT = 2_000_000_000  # plus the message number: no such client
MESSAGES = 20_000
# A handful of multi-MiB messages, over the cap, spread over the run.
MULTI_MIB = (3 << 19, 2 << 20, 3 << 20, 4 << 20, 6 << 20)
# Messages of exactly the cap and one byte more (published text, food bank AT_CAP_FOODBANK).
AT_CAP = (MAX_RELAY_MESSAGE, MAX_RELAY_MESSAGE + 1)
AT_CAP_FOODBANK = 7102
# Body sizes: (share, smallest, largest), log-uniform within each range; all within the cap.
SIZES = ((0.55, 1, 64), (0.37, 64, 2048), (0.078, 2048, 65536),
         (0.002, 65536, MAX_RELAY_MESSAGE - 4096))
# Messages this long go alone, once nothing is owed and no display is being admitted.
ALONE = 512 << 10
# Messages owed to one display and not yet read by it. The service queues at most 19 for a
# display whose socket is full and drops what comes on top; staying well below keeps every
# loss a fault of the service.
WINDOW = 8
CHURN_EVERY = 400  # published messages between two admissions
CHURN_LIVE = 4  # admitted displays open at once; the oldest closes when another opens
SWEEP_INTERVAL = 30
# Frames are owed and none comes for this long: the service is stuck.
PROGRESS_WAIT = 30.0
SAFE = string.ascii_letters + string.digits + " .,:;-_/()[]{}=+*#@!?'"
SPECIAL = '<>&"\\\n\t\u00e9\U0001F600\u2028\u2029'


class Planned:
    """One message of the run: its event type, body, frame as a display must receive it, and
    the target it must have (None: chosen as it is published)."""

    def __init__(self, event_type, body, frame, target=None):
        self.event_type, self.body, self.frame, self.target = event_type, body, frame, target


def _message_plan(rng):
    """A Planned for every message of the run."""
    block = "".join(rng.choices(SAFE, k=65536))
    big_at = {MESSAGES * (2 * i + 1) // (2 * len(MULTI_MIB)): size
              for i, size in enumerate(MULTI_MIB)}
    at_cap = {MESSAGES * (2 * i + 1) // (2 * len(AT_CAP)) + 1: size
              for i, size in enumerate(AT_CAP)}
    plan = []
    for seq in range(MESSAGES):
        event_type = rng.choice((2, 4, 6, 77))
        size, target = big_at.get(seq), None
        if seq in at_cap:
            target = (0, AT_CAP_FOODBANK)
            # The body's characters need no escaping: one byte each in the published text.
            size = at_cap[seq] - len(relay_event(0, AT_CAP_FOODBANK, event_type, f"{seq}:"))
        elif size is None:
            r = rng.random()
            for share, low, high in SIZES:
                if r < share:
                    break
                r -= share
            size = int(low * (high / low) ** rng.random())
        head = f"{seq}:"
        if size < 2048 and rng.random() < 0.3:
            body = head + "".join(rng.choices(SAFE + SPECIAL, k=size))
            plan.append(Planned(event_type, body, client_message(event_type, body)))
        else:
            # Nothing to escape: the frame is written out directly.
            start = rng.randrange(len(block))
            body = head + (block * (size // len(block) + 2))[start:start + size]
            plan.append(Planned(event_type, body, b'{"messageType":%d,"body":"%s"}' % (
                event_type, body.encode()), target))
    return plan


def _msg(line):
    try:
        rec = json.loads(line)
    except ValueError:
        return ""
    return str(rec.get("msg", "")) if isinstance(rec, dict) else ""


def _seq_of(payload):
    start = payload.index(b'"body":"') + 8
    return int(payload[start:payload.index(b":", start)])


class Screen:
    """One display of the run. A thread of its own reads its frames as they come, so that it
    never holds the service up, and answers pings."""

    def __init__(self, run, label, cid, fb, display):
        self.run, self.label, self.cid, self.fb = run, label, cid, fb
        self.sock = display.sock
        self.sock.settimeout(None)
        self._initial = display.buf  # frames read with the upgrade's answer
        self._send = threading.Lock()
        # Guarded by run.cv.
        self.tracked = False  # registered: messages published from now on are owed
        self.closing = False
        self.required = set()
        self.pending = set()  # owed and not yet read
        self.received = collections.Counter()
        self.errors = []
        self.ended = None  # why reading stopped
        self.thread = threading.Thread(target=self._read, daemon=True, name=label)
        self.thread.start()

    def send_frame(self, opcode, payload=b""):
        with self._send:
            self.sock.sendall(support.encode_frame(opcode, payload))

    def close(self, graceful):
        """Closes with a close frame or a TCP reset."""
        try:
            if graceful:
                self.send_frame(OP_CLOSE, struct.pack("!H", 1000))
                self.sock.shutdown(socket.SHUT_RDWR)
            else:
                # Only the reading thread is woken; the close then resets the connection.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        self.thread.join(timeout=support.WAIT)
        self.sock.close()

    def _read(self):
        buf, pos = bytearray(self._initial), 0
        chunk = bytearray(1 << 18)
        try:
            while True:
                while len(buf) - pos >= 2:
                    b0, b1 = buf[pos], buf[pos + 1]
                    length, head = b1 & 0x7F, 2
                    if length == 126:
                        if len(buf) - pos < 4:
                            break
                        length, head = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
                    elif length == 127:
                        if len(buf) - pos < 10:
                            break
                        length, head = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
                    if len(buf) - pos < head + length:
                        break
                    payload = bytes(buf[pos + head:pos + head + length])
                    pos += head + length
                    self._frame(b0, b1, payload)
                if pos:
                    del buf[:pos]
                    pos = 0
                n = self.sock.recv_into(chunk)
                if n == 0:
                    self.run.ended(self, "connection closed by the service")
                    return
                buf += memoryview(chunk)[:n]
        except OSError as e:
            self.run.ended(self, f"read failed: {e!r}")

    def _frame(self, b0, b1, payload):
        opcode = b0 & 0x0F
        if b1 & 0x80 or b0 & 0x70 or not b0 & 0x80:
            self.run.error(self, f"bad frame header {b0:#x} {b1:#x}")
        elif opcode == OP_PING:
            self.send_frame(OP_PONG, payload)
        elif opcode == OP_TEXT:
            self.run.deliver(self, payload)
        elif opcode == OP_CLOSE:
            self.run.ended(self, f"close frame {payload[:2].hex()}")
        else:
            self.run.error(self, f"unexpected opcode {opcode}")


class StressRun:
    """Publishes the plan in pipelined batches while a second thread admits and closes
    displays; every message is owed to each display registered before it was published."""

    def __init__(self, svc, mariadb, redis_server, seed):
        self.svc, self.db = svc, mariadb
        self.redis = redis_server.client()
        self.rng = random.Random(seed)
        self.plan = _message_plan(self.rng)
        self.targets = []  # (client id or 0, food bank) of each published message
        self.oversized = {}  # message number: published length, for those over the cap
        self.cv = threading.Condition()
        # Guarded by cv.
        self.screens = []
        self.churn_ids = []  # every admitted display's client id, closed ones too
        self.published = 0
        self.big = None  # the multi-MiB message while it is owed
        self.admitting = False
        self.stop = False
        self.failures = []
        self.sweep_seen = False
        self.closed_count = 0

    # --- from the reading threads ---

    def deliver(self, screen, payload):
        try:
            seq = _seq_of(payload)
            good = payload == self.plan[seq].frame
        except (ValueError, IndexError):
            seq, good = None, False
        with self.cv:
            if not good:
                screen.errors.append(f"unexpected frame {payload[:120]!r}")
                return
            screen.received[seq] += 1
            if seq in screen.pending:
                screen.pending.discard(seq)
                self.cv.notify_all()

    def ended(self, screen, why):
        with self.cv:
            if screen.ended is None:
                screen.ended = why
            if screen.tracked and not screen.closing:
                self.failures.append(f"{screen.label}: {why} while it was to stay open")
            self.cv.notify_all()

    def error(self, screen, text):
        with self.cv:
            screen.errors.append(text)

    # --- admission and closing, on a thread of their own ---

    def _admit(self, n, fb):
        label = f"churn-{n}"
        name = f"stress-{label}-{time.monotonic_ns()}"
        cid, token = self.db.add_client(name, fb)
        with self.cv:
            self.churn_ids.append(cid)
        display = support.Display(self.svc.port, token)
        assert display.upgraded, display.handshake
        screen = Screen(self, label, cid, fb, display)
        self.svc.wait_msg(f"New Client {name} Connected")
        with self.cv:
            screen.tracked = True
            self.screens.append(screen)
            self.cv.notify_all()
        return screen

    def _close(self, screen, graceful):
        with self.cv:
            screen.closing = True
            screen.tracked = False
            screen.pending.clear()
            self.closed_count += 1
            self.cv.notify_all()
        screen.close(graceful)

    def churn(self):
        rng = random.Random(self.rng.random())
        live, n, scanned = [], 0, 0
        first_gone, torn_down = None, False
        try:
            while True:
                with self.cv:
                    mark = (n + 1) * CHURN_EVERY
                    self.cv.wait_for(lambda: self.stop or self.failures or (
                        self.published >= mark and self.big is None), timeout=0.2)
                    if self.stop or self.failures:
                        return
                    go = self.published >= mark and self.big is None
                    if go:
                        self.admitting = True
                if go:
                    n += 1
                    try:
                        live.append(self._admit(n, rng.choice(FOODBANKS)))
                    finally:
                        with self.cv:
                            self.admitting = False
                            self.cv.notify_all()
                    if len(live) > CHURN_LIVE:
                        gone = live.pop(rng.randrange(len(live) - 1))
                        self._close(gone, graceful=rng.random() < 0.5)
                        if first_gone is None:
                            first_gone = gone.cid
                # A sweep logged after the first closed display's teardown removed it.
                if first_gone is not None and not self.sweep_seen:
                    self.svc.drain()
                    for line in self.svc.lines[scanned:]:
                        msg = _msg(line)
                        if msg == f"Client {first_gone} disconnecting":
                            torn_down = True
                        elif torn_down and msg.startswith("Removed ") and msg.endswith(
                                " dead slideshow client connections!"):
                            with self.cv:
                                self.sweep_seen = True
                                self.cv.notify_all()
                    scanned = len(self.svc.lines)
        except Exception as e:  # reported by the publishing thread
            with self.cv:
                self.failures.append(f"admission thread: {e!r}")
                self.cv.notify_all()

    # --- publishing, on the test's thread ---

    def _target(self, seq, big):
        if self.plan[seq].target:
            return self.plan[seq].target
        r = self.rng.random()
        if big or r < 0.5:
            return 0, self.rng.choice(FOODBANKS)
        if r < 0.7 or not self.churn_ids:
            stable = [s for s in self.screens if s.label.startswith("stable")]
            # A client's messages ignore the food bank named with them.
            return self.rng.choice(stable).cid, self.rng.choice(FOODBANKS + (NOBODY_FOODBANK,))
        if r < 0.9:
            return self.rng.choice(self.churn_ids), self.rng.choice(FOODBANKS)
        return (0, NOBODY_FOODBANK) if r < 0.95 else (NOBODY_CLIENT + seq, FOODBANKS[0])

    @staticmethod
    def addressed(target, screen):
        cid, fb = target
        return screen.cid == cid if cid else screen.fb == fb

    def _wait(self, predicate, what):
        """Waits while frames keep coming; fails when none has come for PROGRESS_WAIT."""
        def progress():
            return sum(len(s.pending) for s in self.screens)
        while True:
            before = progress()
            if self.cv.wait_for(lambda: self.failures or predicate() or progress() < before,
                                timeout=PROGRESS_WAIT):
                if self.failures:
                    raise AssertionError("; ".join(self.failures))
                if predicate():
                    return
                continue
            owed = {s.label: sorted(s.pending)[:10] for s in self.screens if s.pending}
            raise AssertionError(f"{what}: no owed frame came for {PROGRESS_WAIT}s; "
                                 f"still owed {owed}")

    def is_big(self, seq):
        return len(self.plan[seq].body) >= ALONE

    def publish_all(self):
        """The plan in batches of up to WINDOW messages; a multi-MiB message goes alone."""
        seq = 0
        while seq < MESSAGES:
            end = seq + 1 if self.is_big(seq) else min(seq + self.rng.randint(1, WINDOW), MESSAGES)
            batch = [seq]
            while batch[-1] + 1 < end and not self.is_big(batch[-1] + 1):
                batch.append(batch[-1] + 1)
            self.publish(batch)
            seq = batch[-1] + 1

    def publish_until_swept(self):
        """Small messages, one at a time, until a sweep has removed a closed display."""
        deadline = time.monotonic() + 2 * SWEEP_INTERVAL + 5
        while not self.sweep_seen:
            assert time.monotonic() < deadline, "no sweep removed the closed displays"
            seq = len(self.plan)
            event_type = self.rng.choice((2, 77))
            body = f"{seq}:after the plan"
            self.plan.append(Planned(event_type, body, client_message(event_type, body)))
            self.publish([seq])
            with self.cv:
                self.cv.wait_for(lambda: self.sweep_seen or self.failures, timeout=0.05)

    def publish(self, batch):
        """batch: message numbers; waits until each display has room for its share."""
        big = self.is_big(batch[0])
        with self.cv:
            targets = [self._target(seq, big) for seq in batch]
        texts = [relay_event(t[0], t[1], self.plan[seq].event_type, self.plan[seq].body)
                 for seq, t in zip(batch, targets)]
        with self.cv:
            def room():
                if big and (self.admitting or any(s.pending for s in self.screens)):
                    return False
                for s in self.screens:
                    if s.tracked and len(s.pending) + sum(
                            self.addressed(t, s) for t in targets) > WINDOW:
                        return False
                return True

            self._wait(room, f"room for message {batch[0]}")
            for seq, target, text in zip(batch, targets, texts):
                self.targets.append(target)
                if len(text) > MAX_RELAY_MESSAGE:
                    self.oversized[seq] = len(text)
                    continue
                for s in self.screens:
                    if s.tracked and self.addressed(target, s):
                        s.required.add(seq)
                        s.pending.add(seq)
            self.published = batch[-1] + 1
            if big:
                self.big = batch[0]
        pipe = self.redis.pipeline(transaction=False)
        for text in texts:
            pipe.publish(support.RELAY_CHANNEL, text)
        pipe.execute()
        if big:
            with self.cv:
                self._wait(lambda: not any(self.big in s.pending for s in self.screens),
                           f"multi-MiB message {self.big}")
                self.big = None
                self.cv.notify_all()


def test_mixed_messages_while_displays_come_and_go(svc, mariadb, redis_server):
    seed = random.randrange(1 << 30)
    print(f"seed {seed}")
    run = StressRun(svc, mariadb, redis_server, seed)
    svc.drain()
    log_start = len(svc.lines)
    for fb in FOODBANKS:
        for j in range(2):
            name = f"stress-stable-{fb}-{j}-{time.monotonic_ns()}"
            cid, token = mariadb.add_client(name, fb)
            run.screens.append(Screen(run, f"stable-{fb}-{j}", cid, fb,
                                      open_display(svc, token, name)))
    # One client with two sessions: both are owed its messages.
    name = f"stress-stable-twin-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, FOODBANKS[0])
    for j in range(2):
        display = support.Display(svc.port, token)
        assert display.upgraded
        svc.wait_count(lambda r: r.get("msg") == f"New Client {name} Connected", j + 1)
        run.screens.append(Screen(run, f"stable-twin-{j}", cid, FOODBANKS[0], display))
    for s in run.screens:
        s.tracked = True

    churn = threading.Thread(target=run.churn, daemon=True)
    churn.start()
    try:
        run.publish_all()
        # The sweep runs while messages are published.
        run.publish_until_swept()
        with run.cv:
            run._wait(lambda: not any(s.pending for s in run.screens), "the last frames")
    finally:
        with run.cv:
            run.stop = True
            run.cv.notify_all()
        churn.join(timeout=support.WAIT + 5)
        with run.cv:
            open_screens = [s for s in run.screens if not s.closing]
            for s in open_screens:
                s.closing = True
        for s in open_screens:
            s.close(graceful=True)

    assert not run.failures, run.failures
    assert run.closed_count >= 3, "displays closed while messages were published"
    # Ended sessions wait for the sweep; what is sent to them meanwhile is logged as dropped.
    queue_drops = collections.Counter(
        int(m.split()[4]) for m in (r.get("msg", "") for r in svc.records())
        if m.startswith("Write thread for client ") and m.endswith(" is full! Dropping message!"))
    # Each message over the cap was dropped with its line, once.
    want = collections.Counter(dropped_line(n) for n in run.oversized.values())

    def dropped_lines():
        svc.drain()
        return collections.Counter(m for m in map(_msg, svc.lines[log_start:])
                                   if m.startswith("Relay message of "))

    support.wait_until(lambda: sum(dropped_lines().values()) >= sum(want.values()),
                       what="a line for each message over the cap")
    assert dropped_lines() == want
    problems = []
    for s in run.screens:
        allowed = {seq for seq, t in enumerate(run.targets)
                   if StressRun.addressed(t, s) and seq not in run.oversized}
        extra_frames = sorted(seq for seq in s.received if seq not in allowed)
        repeated = sorted(seq for seq, n in s.received.items() if n > 1)
        if s.errors or extra_frames or repeated:
            problems.append(f"{s.label}: errors {s.errors[:3]}, not addressed to it "
                            f"{extra_frames[:10]}, more than once {repeated[:10]}")
        if s in open_screens:
            owed = collections.Counter({seq: 1 for seq in s.required})
            got = collections.Counter({seq: n for seq, n in s.received.items()
                                       if seq in s.required})
            missing = sorted(owed - got)
            if missing or queue_drops[s.cid]:
                problems.append(f"{s.label}: missing {missing[:10]} ({len(missing)} of "
                                f"{len(owed)} owed), {queue_drops[s.cid]} drop lines")
    assert not problems, problems
    owed_total = sum(len(s.required) for s in open_screens)
    print(f"{len(run.plan)} messages, {owed_total} frames owed to the displays that stayed "
          f"open, {len(run.churn_ids)} displays admitted during the run, "
          f"{run.closed_count} closed")
