"""The relay subscription on a Redis cluster when the nodes it depends on go: the holder's
primary failing over, the holder's whole shard killed (and coming back), a cluster without
replicas losing the channel's primary, and every node down. What a user sees is checked: events
reach a display, the health route tells whether the instance can deliver, and the log says when
the subscription was lost and confirmed again, once per change."""

import os
import threading
import time

import pytest
import redis

import fleet
import support
from support import client_message, relay_event

FB = 9701
LOST, CONFIRMED = "Relay subscription lost", "Relay subscription confirmed"


@pytest.fixture
def make_cluster(tmp_path):
    made = []

    def make(replicas):
        c = fleet.RedisCluster(tmp_path / f"cluster{len(made)}", replicas=replicas)
        made.append(c)
        return c
    yield make
    for c in made:
        c.stop()


class Setup:
    """One instance on the cluster, one display connected to it directly, and the health
    route polled every 100 ms from a thread of its own."""

    def __init__(self, start_service, mariadb, cluster):
        self.cluster = cluster
        env = dict(cluster.service_env())
        env.update(mariadb.service_env())
        self.inst = fleet.Instance("a", start_service, env, cluster.nodes)
        cid, token = mariadb.add_clients([f"cluster-sub-{time.monotonic_ns()}"], FB)[0]
        self.cid = cid
        self.display = fleet.Screens(self.inst.port, [token])
        self.display.wait_open()
        support.wait_until(lambda: cid in self.inst.holds(), what="the display registered")
        self.health = []  # (monotonic time, status)
        self._stop = threading.Event()
        self._poller = threading.Thread(target=self._poll, daemon=True)
        self._poller.start()
        self.seq = 0

    def _poll(self):
        while not self._stop.is_set():
            try:
                status = self.inst.health()
            except Exception as e:  # noqa: BLE001 - a failed request is a sample too
                status = repr(e)
            self.health.append((time.monotonic(), status))
            self._stop.wait(0.1)

    def health_between(self, start, end=None):
        return [s for t, s in list(self.health) if t >= start and (end is None or t <= end)]

    def probe(self, since, limit):
        """Publishes numbered events every 100 ms on a live node until one reaches the
        display; returns how long after `since` the first one arrived."""
        while True:
            now = time.monotonic()
            assert now - since < limit, (
                f"no event reached the display within {limit}s; {self.inst.svc.log_excerpt(15)}")
            self.seq += 1
            text = f"probe {self.seq}"
            try:
                self.cluster.publish(relay_event(0, FB, 2, text))
            except redis.RedisError:
                time.sleep(0.1)
                continue
            try:
                self.display.wait_payload(client_message(2, text), timeout=0.1)
                return time.monotonic() - since
            except AssertionError:
                continue

    def records(self, msg, after=0):
        """Records with this message, from the `after`-th line of the log on."""
        self.inst.svc.drain()
        return [r for r in self.inst.svc.records()[after:] if r.get("msg") == msg]

    def failed_checks(self):
        """What the log says of the health checks that failed."""
        self.inst.svc.drain()
        return [r["msg"] for r in self.inst.svc.records()
                if r.get("msg", "").startswith("Error connecting to redis")]

    def mark(self):
        """Where the log stands now, for records(after=...)."""
        self.inst.svc.drain()
        return len(self.inst.svc.records())

    def close(self):
        self._stop.set()
        self._poller.join(timeout=5)
        self.display.close()


@pytest.fixture
def setup(start_service, mariadb):
    made = []

    def make(cluster):
        s = Setup(start_service, mariadb, cluster)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()


def announce_newcomer(s, mariadb, listener):
    """A display connecting now is announced on the relay by the instance."""
    cid, token = mariadb.add_clients([f"newcomer-{time.monotonic_ns()}"], FB)[0]
    newcomer = fleet.Screens(s.inst.port, [token])
    try:
        newcomer.wait_open()
        support.wait_until(lambda: any(m == {"client_id": cid, "status": 1}
                                       for _, _, m in listener.events(1)),
                           what=f"connected status of {cid}")
    finally:
        newcomer.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_failover_of_the_holders_primary(make_cluster, setup):
    cluster = make_cluster(replicas=1)
    s = setup(cluster)
    primary, _ = cluster.shard_of_slot(cluster.channel_slot())
    fleet.steer_subscription(s.inst, cluster, primary)
    s.probe(time.monotonic(), 5)
    slot = next(start for start, (p, _) in cluster.topology().items() if p == primary.address)
    survivor = next(n for n in cluster.nodes if n is not primary)

    mark = s.mark()
    killed = time.monotonic()
    primary.kill()
    delivered = s.probe(killed, 30)
    support.wait_until(lambda: cluster.owner_of(slot, survivor) not in (None, primary.address),
                       timeout=30, interval=0.05, what="the replica promoted")
    promoted = time.monotonic() - killed
    # Events do not wait for the failover: the subscription moved at once.
    assert delivered <= promoted + 2, (delivered, promoted)
    assert s.health_between(killed) and set(s.health_between(killed)) == {200}, s.failed_checks()
    lost = s.records(LOST, mark)
    assert len(lost) == 1 and lost[0]["node"] == primary.address and lost[0]["level"] == "ERROR"
    again = s.records(CONFIRMED, mark)[-1]
    assert again["node"] != primary.address and again["level"] == "INFO"
    print(f"CLUSTER failover: delivered after {delivered:.2f}s, promoted after {promoted:.2f}s")


def test_holders_whole_shard_killed_then_back(make_cluster, setup, mariadb):
    """The channel's slot and the subscription on one shard, whose primary and replica die
    together: no failover can happen, and every instance used to go deaf."""
    cluster = make_cluster(replicas=1)
    s = setup(cluster)
    primary, replicas = cluster.shard_of_slot(cluster.channel_slot())
    fleet.steer_subscription(s.inst, cluster, primary)
    shard = [primary] + replicas
    s.probe(time.monotonic(), 5)
    listener = fleet.Listener(next(n for n in cluster.nodes if n not in shard))
    try:
        mark = s.mark()
        killed = time.monotonic()
        fleet.RedisNode.kill_together(shard)
        delivered = s.probe(killed, 5)
        time.sleep(1.5)  # a few health polls with the shard still down
        # Held again at once, so the health route never had reason to fail.
        assert set(s.health_between(killed)) == {200}, s.failed_checks()
        assert len(s.records(LOST, mark)) == 1
        lost = s.records(LOST, mark)[0]
        assert lost["node"] == primary.address and lost["error"], lost
        confirmed = s.records(CONFIRMED, mark)[-1]
        assert confirmed["node"] not in {n.address for n in shard}
        assert confirmed["node"] in {a for a, _ in fleet.pubsub_clients(cluster.alive_nodes())}

        # The instance's own PUBLISH finds a live primary too: a newcomer is announced.
        announce_newcomer(s, mariadb, listener)

        for n in shard:
            n.start_again()
        cluster.wait_healthy()
        back = time.monotonic()
        s.probe(back, 5)
        assert set(s.health_between(back)) <= {200}
        # Nothing changed for the subscription: no loss when the shard came back.
        assert len(s.records(LOST, mark)) == 1
    finally:
        listener.close()
    print(f"CLUSTER shard killed: delivered after {delivered:.2f}s")


def test_cluster_without_replicas_loses_the_channels_primary(make_cluster, setup, mariadb):
    cluster = make_cluster(replicas=0)
    s = setup(cluster)
    primary, _ = cluster.shard_of_slot(cluster.channel_slot())
    fleet.steer_subscription(s.inst, cluster, primary)
    survivor = next(n for n in cluster.nodes if n is not primary)
    listener = fleet.Listener(survivor)
    mark = s.mark()
    try:
        killed = time.monotonic()
        primary.kill()
        delivered = s.probe(killed, 5)
        time.sleep(1.5)  # a few health polls with the primary still down
        assert set(s.health_between(killed)) == {200}, s.failed_checks()
        # The channel's slot has no owner now; the instance still publishes a newcomer's
        # status through another primary.
        announce_newcomer(s, mariadb, listener)
    finally:
        listener.close()
    assert len(s.records(LOST, mark)) == 1
    print(f"CLUSTER no replicas: delivered after {delivered:.2f}s")


def test_every_node_down_then_one_back(make_cluster, setup):
    cluster = make_cluster(replicas=0)
    s = setup(cluster)
    s.probe(time.monotonic(), 5)
    pid = s.inst.svc.proc.pid

    mark = s.mark()
    killed = time.monotonic()
    fleet.RedisNode.kill_together(cluster.nodes)
    support.wait_until(lambda: 500 in s.health_between(killed), timeout=5, interval=0.05,
                       what="health 500")
    cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
    time.sleep(max(0.0, killed + 8 - time.monotonic()))
    cpu = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - wall_before)
    # Retries are spaced: the instance is idle, not spinning.
    assert cpu < 0.1, f"{cpu:.0%} of a core while every node is down"
    assert set(s.health_between(killed + 5)) == {500}
    lost = s.records(LOST, mark)
    assert len(lost) == 1, lost
    assert not s.records(CONFIRMED, mark)

    node = cluster.nodes[1]
    node.start_again()
    back = time.monotonic()
    support.wait_until(lambda: s.records(CONFIRMED, mark), timeout=5,
                       what="the subscription confirmed again")
    assert s.records(CONFIRMED, mark)[-1]["node"] == node.address
    support.wait_until(lambda: s.health_between(back)[-1:] == [200], timeout=5,
                       what="health 200 again")
    s.probe(back, 5)
    assert len(s.records(LOST, mark)) == 1
    print(f"CLUSTER all down: {cpu:.1%} CPU while down; back after "
          f"{time.monotonic() - back:.2f}s")


def test_subscription_refused_by_the_server_turns_health_to_500_after_5s(own_redis,
                                                                          start_slideshow):
    """Redis answers PING but refuses the relay channel (an ACL without it): the instance
    cannot deliver, so health fails once the grace of 5 s is over, and recovers once the
    channel is granted."""
    admin = own_redis.client()
    admin.execute_command("ACL", "SETUSER", "relay", "on", ">secret-pass", "~*", "+@all",
                          "resetchannels")
    svc = start_slideshow(redis=own_redis, env={"redisUser": "relay", "redisPass": "secret-pass"},
                          wait_subscribed=False)
    started = time.monotonic()
    lost = svc.wait_msg(LOST, timeout=10)
    assert "NOPERM" in lost["error"] or "permission" in lost["error"], lost
    statuses = []
    while time.monotonic() - started < 7.5:
        statuses.append((time.monotonic() - started, support.http_get(svc.port, "/").status))
        time.sleep(0.1)
    early = [code for t, code in statuses if t < 4.5]
    late = [code for t, code in statuses if t > 6.0]
    assert set(early) == {200} and set(late) == {500}, statuses
    failed = [m for m in svc.msgs() if m.startswith("Error connecting to redis")]
    assert failed and "no confirmed subscription to vantelo-pub:slideshow-relay" in failed[-1]
    assert svc.msgs().count(LOST) == 1

    admin.execute_command("ACL", "SETUSER", "relay", "allchannels")
    svc.wait_msg(CONFIRMED, timeout=5)
    support.wait_until(lambda: support.http_get(svc.port, "/").status == 200, timeout=5,
                       what="health 200 once subscribed")
    assert own_redis.subscribers() == 1
