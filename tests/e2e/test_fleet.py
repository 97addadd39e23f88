"""Two instances behind HAProxy (deploy/haproxy.cfg as shipped) on a Redis cluster of three
primaries with a replica each, and displays that reconnect as real screens do, on wss:// to
HAProxy with a certificate from the test's own CA: sessions spread over the instances, events
reach displays wherever they are held, a rolling restart moves displays without losing events,
a killed primary is followed without a restart, and an instance that cannot reach Redis is
taken out of the balancer."""

import json
import time

import pytest

import fleet
import support
from support import client_message, relay_event

FB_MAIN, FB_SIDE, FB_PROBE = 8801, 8802, 8803
DISPLAYS = 200


@pytest.fixture
def own_cluster(tmp_path):
    """A cluster for one test, which may kill its nodes."""
    c = fleet.RedisCluster(tmp_path / "cluster")
    yield c
    c.stop()


@pytest.fixture
def make_fleet(tmp_path, start_service, mariadb):
    made = []

    def make(cluster):
        f = fleet.Fleet(tmp_path, start_service, mariadb, cluster)
        made.append(f)
        return f
    yield make
    for f in made:
        f.close()


def report(**figures):
    """A figure for the test's output (pytest -s, or the CTest log on failure)."""
    print("FLEET " + json.dumps(figures, sort_keys=True))


# --- sessions and events across the instances ---

def test_displays_spread_over_both_instances_and_events_find_them(cluster, make_fleet):
    f = make_fleet(cluster)
    a, b = f.instance("a"), f.instance("b")
    haproxy = f.balance(a, b)
    main = f.clients(150, FB_MAIN, "main")
    side = f.clients(DISPLAYS - 150, FB_SIDE, "side")
    rows = main + side
    ids = [cid for cid, _ in rows]
    screens = f.displays(rows)
    screens.wait_open()
    where = f.wait_held(ids)
    # Every display came over TLS, shown the balancer's certificate.
    shown = {fleet.fingerprint(c) for s in screens.screens for c in s.certs}
    assert shown == {fleet.fingerprint(haproxy.cert_path)}, shown
    # leastconn over two empty servers: each takes a fair share.
    assert len(where["a"]) >= DISPLAYS // 4 and len(where["b"]) >= DISPLAYS // 4, \
        {k: len(v) for k, v in where.items()}
    stats = haproxy.stats()
    assert stats["a"]["scur"] == len(where["a"]) and stats["b"]["scur"] == len(where["b"]), stats

    index = {cid: i for i, cid in enumerate(ids)}
    on_a = sorted(where["a"])
    on_b = sorted(where["b"])
    expected = {cid: [] for cid in ids}

    # A food bank's event reaches every display of it, on both instances.
    cluster.publish(relay_event(0, FB_MAIN, 2, "main food bank"))
    for cid, _ in main:
        expected[cid].append(client_message(2, "main food bank"))
    screens.wait_payload(client_message(2, "main food bank"), [index[c] for c, _ in main])

    # An event for one client, whatever food bank it names, reaches only that display.
    singles = [on_a[0], on_b[-1]]
    for cid in singles:
        body = f"only {cid}"
        cluster.publish(relay_event(cid, FB_PROBE, 4, body))
        expected[cid].append(client_message(4, body))
        screens.wait_payload(client_message(4, body), [index[cid]])

    # A deleted client: its row goes, its event is delivered and its session closed by the
    # instance that holds it; the display's reconnection is refused.
    deleted = {on_a[1]: "a", on_b[-2]: "b"}
    for cid, holder in deleted.items():
        assert fleet.mariadb_exec(f.db, "DELETE FROM SlideShowClients WHERE id = %s", (cid,)) == 1
        cluster.publish(relay_event(cid, FB_MAIN, 3, f"deleted {cid}"))
        expected[cid].append(client_message(3, f"deleted {cid}"))
    for cid, holder in deleted.items():
        screens.wait(lambda s, i=index[cid]: s[i].final, what=f"display {cid} refused")
        assert screens.screens[index[cid]].final.startswith("HTTP/1.1 401 ")
        assert f.instances[holder].log.has(f"Client {cid} disconnecting")
        other = "b" if holder == "a" else "a"
        assert cid not in f.instances[other].log.update().connected

    # Last, an event to both food banks: once it is in, nothing else is on its way.
    for fb in (FB_MAIN, FB_SIDE):
        cluster.publish(relay_event(0, fb, 2, "end"))
    for cid in ids:
        if cid not in deleted:
            expected[cid].append(client_message(2, "end"))
    screens.wait_payload(client_message(2, "end"),
                         [index[cid] for cid in ids if cid not in deleted])
    for cid in ids:
        assert screens.payloads(index[cid]) == expected[cid], cid
        if cid not in deleted:
            assert screens.connects(index[cid]) == 1, cid
    report(scenario="spread", on_a=len(on_a), on_b=len(on_b))


# --- a rolling restart ---

def test_rolling_restart_moves_displays_to_the_other_instance(cluster, make_fleet):
    f = make_fleet(cluster)
    a, b = f.instance("a"), f.instance("b")
    haproxy = f.balance(a, b)
    rows = f.clients(DISPLAYS, FB_MAIN, "roll")
    ids = [cid for cid, _ in rows]
    index = {cid: i for i, cid in enumerate(ids)}
    screens = f.displays(rows)
    screens.wait_open()
    where = f.wait_held(ids)
    moved, stayed = sorted(where["a"]), sorted(where["b"])
    assert moved and stayed

    stopped = time.monotonic()
    assert a.stop() == 0
    # Every display of A reconnects through HAProxy and lands on B; B's own keep their
    # sessions.
    f.wait_held(ids, by="b", timeout=20)
    screens.wait_open([index[c] for c in moved], min_connects=2)
    moved_in = time.monotonic() - stopped
    assert all(screens.connects(index[c]) == 1 for c in stayed)
    cluster.publish(relay_event(0, FB_MAIN, 2, "after the restart"))
    screens.wait_payload(client_message(2, "after the restart"))
    taken_out = haproxy.wait_status("a", "DOWN") - stopped

    # A comes back on its port; once HAProxy sees it, new displays go to it (fewest sessions).
    a.start()
    started = time.monotonic()
    back = haproxy.wait_status("a", "UP") - started
    new_rows = f.clients(20, FB_MAIN, "roll-new")
    new_ids = [cid for cid, _ in new_rows]
    newcomers = f.displays(new_rows)
    newcomers.wait_open()
    f.wait_held(new_ids)
    assert a.holds() == set(new_ids)
    cluster.publish(relay_event(0, FB_MAIN, 2, "both again"))
    screens.wait_payload(client_message(2, "both again"))
    newcomers.wait_payload(client_message(2, "both again"))
    report(scenario="rolling restart", moved=len(moved), moved_in_s=round(moved_in, 2),
           a_down_after_s=round(taken_out, 2), a_up_after_start_s=round(back, 2))


# --- a primary killed ---

PROBE_EVERY = 0.2
FAILOVER_LIMIT = 30.0  # from the kill until both instances publish and receive again


class Stream:
    """Numbered probes sent at known times and those that arrived: when the stream came back
    after a fault."""

    def __init__(self):
        self.sent = {}  # seq: monotonic time
        self.got = set()

    def recovered_at(self, now, settle=1.0, run=5):
        """Send time of the first probe after the last lost one, once the last `run` probes
        sent at least `settle` s ago have all arrived; None before."""
        old = sorted(s for s, t in self.sent.items() if t <= now - settle)
        if len(old) < run or not all(s in self.got for s in old[-run:]):
            return None
        lost = [s for s in old if s not in self.got]
        first = min((s for s in old if not lost or s > lost[-1]))
        return self.sent[first]


@pytest.mark.parametrize("victim", ["channel", "other"])
def test_killed_primary_is_followed_without_a_restart(own_cluster, make_fleet, victim):
    """victim: the primary serving the relay channel's slot, where the instances' PUBLISH
    goes and, steered there, instance a's subscription; or a primary of another shard."""
    cluster = own_cluster
    f = make_fleet(cluster)
    slot = cluster.channel_slot()
    channel_primary, _ = cluster.shard_of_slot(slot)
    a = f.instance("a")
    if victim == "channel":
        killed = channel_primary
        fleet.steer_subscription(a, cluster, killed)
    else:
        killed = next(n for n in cluster.nodes if n is not channel_primary
                      and n.address in {p for p, _ in cluster.topology().values()})
    killed_slot = next(start for start, (p, _) in cluster.topology().items()
                       if p == killed.address)
    b = f.instance("b")
    haproxy = f.balance(a, b)
    survivor = next(n for n in cluster.nodes if n is not killed)
    listener = fleet.Listener(survivor)
    try:
        rows = f.clients(DISPLAYS, FB_MAIN, "failover")
        screens = f.displays(rows)
        screens.wait_open()
        f.wait_held([cid for cid, _ in rows])
        # One display pinned to each instance: events it receives, progress it reports.
        probes = {}
        for (cid, token), inst in zip(f.clients(2, FB_PROBE, "probe"), (a, b)):
            probes[inst.name] = (cid, f.displays([(cid, token)], port=inst.port))
            probes[inst.name][1].wait_open()
            f.wait_held([cid], by=None)
        received = {name: Stream() for name in probes}
        published = {name: Stream() for name in probes}
        states = {name: set() for name in probes}

        killed_at = time.monotonic()
        killed.kill()
        promoted_at = None
        seq = 0
        while True:
            now = time.monotonic()
            assert now - killed_at < FAILOVER_LIMIT, (
                f"not recovered {FAILOVER_LIMIT}s after the kill: received "
                f"{ {n: sorted(s.got)[-5:] for n, s in received.items()} }, published "
                f"{ {n: sorted(s.got)[-5:] for n, s in published.items()} }, seq {seq}; "
                f"{a.svc.log_excerpt(10)}")
            seq += 1
            cluster.publish(relay_event(0, FB_PROBE, 2, f"probe {seq}"))
            for name, (cid, display) in probes.items():
                received[name].sent[seq] = now
                published[name].sent[seq] = now
                display.send_text(0, json.dumps({"messageType": 5, "body": json.dumps(
                    {"progress": seq / 4})}))
            for name, (cid, display) in probes.items():
                payloads = set(display.payloads(0))
                received[name].got = {s for s in received[name].sent
                                      if client_message(2, f"probe {s}") in payloads}
                published[name].got = {round(m["progress"] * 4) for _, _, m in
                                       listener.events(5) if m.get("clientID") == cid}
            for name, state in haproxy.stats().items():
                states[name].add(state["status"])
            if promoted_at is None and \
                    cluster.owner_of(killed_slot, survivor) not in (None, killed.address):
                promoted_at = now
            streams = list(received.values()) + list(published.values())
            if promoted_at is not None and all(s.recovered_at(now) for s in streams):
                break
            time.sleep(max(0.0, now + PROBE_EVERY - time.monotonic()))

        took = {f"{kind}_{name}": round(s.recovered_at(time.monotonic()) - killed_at, 2)
                for kind, group in (("receives", received), ("publishes", published))
                for name, s in group.items()}
        lost = {f"{kind}_{name}": len([q for q in s.sent if q not in s.got and
                                       s.sent[q] < time.monotonic() - 1])
                for kind, group in (("receives", received), ("publishes", published))
                for name, s in group.items()}

        assert not any(n.address == killed.address for n in cluster.alive_nodes())
        # Presence: a display newly connected to each instance is announced on the channel.
        for inst in (a, b):
            cid, token = f.clients(1, FB_PROBE, f"presence-{inst.name}")[0]
            f.displays([(cid, token)], port=inst.port).wait_open()
            support.wait_until(lambda: any(m == {"client_id": cid, "status": 1}
                                           for _, _, m in listener.events(1)),
                               what=f"connected status of {cid} via {inst.name}")
        # Nothing was lost on the way: every session survived and hears the fleet's food bank.
        cluster.publish(relay_event(0, FB_MAIN, 2, "after the failover"))
        screens.wait_payload(client_message(2, "after the failover"))
        assert all(screens.connects(i) == 1 for i in range(len(screens)))
        # Health answers 200 whichever node its ping picks, and neither instance was taken
        # out of the balancer while the cluster failed over.
        for inst in (a, b):
            assert [inst.health() for _ in range(10)] == [200] * 10
        assert all("DOWN" not in state for v in states.values() for state in v), states
    finally:
        listener.close()
    report(scenario="failover", victim=victim, promoted_s=round(promoted_at - killed_at, 2),
           haproxy_states={k: sorted(v) for k, v in states.items()}, lost_probes=lost,
           recovered_s=max(took.values()), **took)


# --- an instance that cannot reach Redis ---

@pytest.mark.parametrize("fault", ["reset", "blackhole"])
def test_instance_without_redis_is_taken_out_and_brought_back(cluster, make_fleet, fault):
    """b reaches Redis through a fault-injecting proxy to one node of the cluster, as a
    single-server client (a cluster client would learn the nodes' own addresses and go around
    the proxy): any node takes its PUBLISH and SUBSCRIBE. reset: every connection is refused;
    blackhole: a partition, where nothing answers."""
    f = make_fleet(cluster)
    node = cluster.nodes[0]
    proxy = f.proxy(node)
    a = f.instance("a")
    b = f.instance("b", {"redisAddr": proxy.address, "skipTLS": "true"})
    assert b.subscribed_on == node.address
    haproxy = f.balance(a, b)
    rows = f.clients(20, FB_SIDE, f"health-{fault}")
    screens = f.displays(rows)
    screens.wait_open()
    where = f.wait_held([cid for cid, _ in rows])
    assert where["a"] and where["b"]

    broken = time.monotonic()
    getattr(proxy, fault)()
    down = haproxy.wait_status("b", "DOWN", timeout=20) - broken
    assert b.health() == 500 and a.health() == 200
    # New displays go to a alone; b's own keep their sessions.
    newcomers = f.clients(20, FB_SIDE, f"health-{fault}-new")
    early = f.displays(newcomers)
    early.wait_open()
    f.wait_held([cid for cid, _ in newcomers], by=None)
    assert a.holds() >= {cid for cid, _ in newcomers}
    assert not b.holds() & {cid for cid, _ in newcomers}
    assert all(screens.connects(i) == 1 for i in range(len(screens)))

    proxy.pass_through()
    healed = time.monotonic()
    up = haproxy.wait_status("b", "UP", timeout=30) - healed
    # b's subscription is back: an event reaches the displays it kept.
    on_b = [i for i, (cid, _) in enumerate(rows) if cid in where["b"]]
    n = 0
    while True:
        n += 1
        cluster.publish(relay_event(0, FB_SIDE, 2, f"healed {n}"))
        try:
            screens.wait_payload(client_message(2, f"healed {n}"), on_b, timeout=0.5)
            break
        except AssertionError:
            assert time.monotonic() - healed < 30, "b's displays hear nothing after the heal"
    early.wait_payload(client_message(2, f"healed {n}"))
    # b has the fewest sessions now: the next displays all go to it.
    last = f.clients(10, FB_SIDE, f"health-{fault}-last")
    late = f.displays(last)
    late.wait_open()
    f.wait_held([cid for cid, _ in last], by=None)
    assert b.holds() >= {cid for cid, _ in last}
    report(scenario="unreachable redis", fault=fault, down_after_s=round(down, 2),
           up_after_heal_s=round(up, 2))
