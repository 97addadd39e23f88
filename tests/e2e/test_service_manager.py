"""Reports to the service manager over its notification socket: ready once listening and
subscribed, alive at half the watchdog period from the dispatch loop, stopping at a signal."""
import os
import signal
import socket
import time

import pytest

import support


class NotifySocket:
    """The manager's end: a datagram socket the service reports to."""

    def __init__(self, directory):
        self.path = os.path.join(str(directory), "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (monotonic time, text)

    def _read(self, timeout):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return False
        self.messages.append((time.monotonic(), data.decode()))
        return True

    def wait_for(self, text, timeout=support.WAIT):
        deadline = time.monotonic() + timeout
        while True:
            if any(text in m for _, m in self.messages):
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._read(left)

    def collect(self, seconds):
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self._read(left)

    def times(self, text):
        return [t for t, m in self.messages if text in m]

    def close(self):
        self.sock.close()


@pytest.fixture
def notify(tmp_path):
    s = NotifySocket(tmp_path)
    yield s
    s.close()


def test_ready_after_listening_and_subscribed_then_alive_then_stopping(
        redis_server, mariadb, start_slideshow, notify):
    before = redis_server.subscriber_ids()
    svc = start_slideshow(redis=redis_server, db=mariadb,
                          env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "1000000"})
    assert notify.wait_for("READY=1"), notify.messages
    # By then it listens and the relay subscription is in place.
    assert redis_server.subscriber_ids() - before
    assert support.http_get(svc.port, "/").status == 200

    notify.collect(3.0)
    alive = notify.times("WATCHDOG=1")
    assert len(alive) >= 4, notify.messages  # every 500 ms: about six in 3 s
    gaps = [b - a for a, b in zip(alive, alive[1:])]
    assert max(gaps) < 1.0, gaps  # never a whole watchdog period without one
    assert len(notify.times("READY=1")) == 1

    svc.proc.send_signal(signal.SIGTERM)
    assert notify.wait_for("STOPPING=1"), notify.messages
    assert svc.wait_exit() == 0


def test_not_ready_while_redis_is_down_and_ready_when_it_comes_back(
        own_redis, mariadb, start_slideshow, notify):
    own_redis.crash()
    svc = start_slideshow(redis=own_redis, db=mariadb, wait_subscribed=False,
                          env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "400000"})
    notify.collect(2.0)
    assert not notify.times("READY=1"), notify.messages
    # The dispatch loop turns all the same: the watchdog hears it.
    assert len(notify.times("WATCHDOG=1")) >= 3, notify.messages

    own_redis.start_again()
    assert notify.wait_for("READY=1", timeout=20), notify.messages
    support.wait_until(lambda: support.http_get(svc.port, "/").status == 200, what="health 200")


def test_without_a_watchdog_nothing_but_ready_and_stopping(
        redis_server, mariadb, start_slideshow, notify):
    svc = start_slideshow(redis=redis_server, db=mariadb, env={"NOTIFY_SOCKET": notify.path})
    assert notify.wait_for("READY=1"), notify.messages
    notify.collect(1.0)
    assert not notify.times("WATCHDOG=1"), notify.messages
    svc.proc.send_signal(signal.SIGTERM)
    assert notify.wait_for("STOPPING=1"), notify.messages
