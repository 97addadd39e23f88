"""The real Redis, MariaDB and OpenTelemetry collector broken on purpose while displays are
connected: killed, blackholed (a network partition), reset and slowed through a fault-injecting
proxy (faultproxy.py). What reaches the displays, what the service logs and what the health
route answers, during the fault and after it heals."""

import collections
import resource
import select
import selectors
import signal
import socket
import threading
import time

import pytest

import support
from support import Conn, Crowd, client_message, open_display, relay_event

FB = 7601
# The service's limits as the README gives them.
REDIS_COMMAND_TIMEOUT = 5.0
DB_CONNECT_TIMEOUT, DB_READ_TIMEOUT = 5.0, 10.0
REQUEST_HEAD_DEADLINE = 10.0
PING_INTERVAL = 10.0
# Scheduling and a loaded two-core machine.
SLACK = 1.5
LAG = 0.3


def new_display(svc, mariadb, fb=FB):
    return support.new_display(svc, mariadb, fb, "faults")


def timed_health(svc):
    """The health route's status and how long it took to answer."""
    started = time.monotonic()
    status = support.http_get(svc.port, "/").status
    return status, time.monotonic() - started


def timed_admission(svc, token):
    """The status of an upgrade request and how long it took to answer; the connection is
    closed afterwards."""
    started = time.monotonic()
    with Conn(svc.port, timeout=30) as c:
        status = c.request(support.upgrade_request(svc.port, token)).status
    return status, time.monotonic() - started


def relayed(display, body, publish, within):
    """Publishes an event for the display's food bank and checks it arrives in time."""
    relayed_to(display, body, publish, FB, within)


def relayed_to(display, body, publish, fb, within):
    started = time.monotonic()
    publish(relay_event(0, fb, 2, body))
    frame = display.next_message(within + 5)
    took = time.monotonic() - started
    assert frame.payload == client_message(2, body)
    assert took <= within, f"{body!r} took {took:.2f}s"


def crowd_of(svc, mariadb, n, fb, label, **kw):
    """n displays of food bank fb, admitted; returns (ids, names, crowd)."""
    names = [f"faults-{label}-{i}-{time.monotonic_ns()}" for i in range(n)]
    rows = mariadb.add_clients(names, fb)
    crowd = Crowd(svc.port, [token for _, token in rows], **kw)
    return [cid for cid, _ in rows], names, crowd


def wait_registered(svc, names, timeout=support.WAIT):
    wanted = {f"New Client {name} Connected" for name in names}
    svc.wait_count(lambda r: r.get("msg") in wanted, len(wanted), timeout)


def not_torn_down(svc, cid):
    assert not svc.count(lambda r: r.get("msg") == f"Client {cid} disconnecting"), \
        svc.log_excerpt()


# --- Redis ---

def test_redis_killed_and_restarted_the_subscription_comes_back(own_redis, mariadb,
                                                                 start_slideshow):
    svc = start_slideshow(redis=own_redis, db=mariadb)
    cid, display = new_display(svc, mariadb)
    try:
        assert timed_health(svc)[0] == 200
        own_redis.crash()
        # A refused connection is no wait: the answer comes at once.
        status, took = timed_health(svc)
        assert status == 500 and took < SLACK, (status, took)
        rec = svc.wait_msg_prefix("Error connecting to redis. Error ")
        assert rec["level"] == "INFO"
        # The subscription noticed, says so once in the log, and keeps trying.
        lost = svc.wait_msg("Relay subscription lost")
        assert lost["level"] == "ERROR" and lost["node"] == own_redis.env["redisAddr"], lost
        assert not [line for line in svc.stderr if "subscription" in line]
        assert timed_health(svc)[0] == 500

        own_redis.start_again()
        support.wait_until(lambda: timed_health(svc)[0] == 200, what="health 200 again")
        support.wait_until(lambda: own_redis.subscribers() == 1,
                           what="the service subscribed to the new server")
        assert svc.msgs().count("Relay subscription lost") == 1
        confirmed = svc.wait_count(lambda r: r.get("msg") == "Relay subscription confirmed", 2)
        assert confirmed[-1]["node"] == own_redis.env["redisAddr"]
        client = own_redis.client()
        started = time.monotonic()
        assert client.publish(support.RELAY_CHANNEL, relay_event(cid, FB, 2, "after")) == 1
        frame = display.next_message(5)
        took = time.monotonic() - started
        assert frame.payload == client_message(2, "after")
        assert took <= 2.0, f"the event took {took:.2f}s"
        not_torn_down(svc, cid)
        assert svc.alive
    finally:
        display.close()


def test_redis_slowed_events_arrive_late_in_order_and_health_stays_200(
        redis_server, mariadb, fault_proxy, publish, start_slideshow):
    proxy = fault_proxy("127.0.0.1", redis_server.port)
    svc = start_slideshow(redis=redis_server, db=mariadb, env={"redisAddr": proxy.address})
    cid, display = new_display(svc, mariadb)
    try:
        proxy.delay_by(LAG)
        # A ping and its answer, each held up once.
        status, took = timed_health(svc)
        assert status == 200 and 2 * LAG <= took < REDIS_COMMAND_TIMEOUT, (status, took)
        started = time.monotonic()
        for n in range(10):
            publish(relay_event(cid, FB, 2, f"slow {n}"))
        for n in range(10):
            assert display.next_message(5).payload == client_message(2, f"slow {n}")
            if n == 0:
                took = time.monotonic() - started
                assert LAG <= took < LAG + SLACK, f"the first event took {took:.2f}s"
        proxy.pass_through()
        relayed(display, "fast again", publish, within=1.0)
        not_torn_down(svc, cid)
    finally:
        display.close()


BLACKHOLE_FB = 7602
PARTITION = 20.0


@pytest.mark.slow
def test_redis_blackholed_for_20s(redis_server, mariadb, fault_proxy, publish, start_slideshow):
    proxy = fault_proxy("127.0.0.1", redis_server.port)
    svc = start_slideshow(redis=redis_server, db=mariadb, env={"redisAddr": proxy.address})
    old_ids, old_names, old = crowd_of(svc, mariadb, 3, BLACKHOLE_FB, "old")
    new = None
    try:
        wait_registered(svc, old_names)
        assert timed_health(svc)[0] == 200
        publish(relay_event(0, BLACKHOLE_FB, 2, "before"))
        old.arrivals(client_message(2, "before"))

        proxy.blackhole()
        cut = time.monotonic()
        status, took = timed_health(svc)
        assert status == 500
        assert took <= REDIS_COMMAND_TIMEOUT + SLACK, f"health answered after {took:.2f}s"
        rec = svc.wait_msg_prefix("Error connecting to redis. Error ")
        assert "no reply within 5000 ms" in rec["msg"], rec

        # Admission needs only the database; the new sessions go to the dispatch loop at once.
        new_names = [f"faults-new-{i}-{time.monotonic_ns()}" for i in range(3)]
        rows = mariadb.add_clients(new_names, BLACKHOLE_FB)
        new_ids = [cid for cid, _ in rows]
        started = time.monotonic()
        new = Crowd(svc.port, [token for _, token in rows])
        assert time.monotonic() - started < SLACK, "admission waited on Redis"
        handed = {f"Client {cid} for FB {BLACKHOLE_FB} connected!" for cid in new_ids}
        svc.wait_count(lambda r: r.get("msg") in handed, len(handed), timeout=SLACK)

        # Health keeps failing, each answer within the command time limit.
        while time.monotonic() - cut < PARTITION - REDIS_COMMAND_TIMEOUT - SLACK:
            status, took = timed_health(svc)
            assert status == 500 and took <= REDIS_COMMAND_TIMEOUT + SLACK, (status, took)
        stale = redis_server.subscriber_ids()
        # The partition lasts its full length whatever the service does meanwhile.
        time.sleep(max(0.0, PARTITION - (time.monotonic() - cut)))

        proxy.pass_through()
        healed = time.monotonic()
        # Subscribed again once an event reaches a display: connections the service gave up
        # during the partition reach Redis too, and subscribe for a moment.
        support.wait_until(lambda: redis_server.subscriber_ids() - stale, timeout=10,
                           what="a subscription through the healed proxy")
        n = 0
        while True:
            n += 1
            publish(relay_event(old_ids[0], BLACKHOLE_FB, 2, f"probe {n}"))
            try:
                old.arrivals(client_message(2, f"probe {n}"), timeout=0.2, only=[0])
                break
            except AssertionError:
                assert not old.ended, old.ended
                assert time.monotonic() - healed < 10, "no event delivered after the heal"
        subscribed = time.monotonic() - healed
        publish(relay_event(0, BLACKHOLE_FB, 2, "healed"))
        for cid in old_ids + new_ids:
            publish(relay_event(cid, BLACKHOLE_FB, 2, f"for {cid}"))
        for crowd, ids in ((old, old_ids), (new, new_ids)):
            for wanted in (client_message(2, "healed"),
                           [client_message(2, f"for {cid}") for cid in ids]):
                crowd.arrivals(wanted, timeout=max(0.0, healed + 10 - time.monotonic()))
        print(f"subscribed {subscribed:.2f}s after the heal, events all delivered after "
              f"{time.monotonic() - healed:.2f}s")
        for crowd in (old, new):
            assert all(len(got) == len(set(got)) for got in crowd.received()), "a repeat"
        assert [g[0] for g in new.received()] == [client_message(2, "healed")] * len(new)
        support.wait_until(lambda: timed_health(svc)[0] == 200, timeout=10,
                           what="health 200 after the heal")
        # Each new display's connected status was published, or its failure logged.
        outcome = {f"New Client {name} Connected" for name in new_names}
        support.wait_until(
            lambda: svc.count(lambda r: r.get("msg") in outcome) + svc.count(
                lambda r: r.get("msg", "").startswith(
                    "Failed to alert servers to new slideshow client state. Error ")) >= 3,
            timeout=10, what="an outcome for each connected status")
        for cid in old_ids + new_ids:
            not_torn_down(svc, cid)
        assert svc.alive
    finally:
        old.close()
        if new is not None:
            new.close()


# --- MariaDB ---

@pytest.fixture
def db_proxy(mariadb, fault_proxy):
    return fault_proxy("127.0.0.1", int(mariadb.env["LOCAL_MARIADB_PORT"]))


def through(proxy):
    """The service's database settings with both pools going through the proxy."""
    url = f"tcp(127.0.0.1:{proxy.port})"
    return {"HALVERIN_DB_URL": url, "HALVERIN_READ_DB_URL": url}


def admission_fails_while_served(svc, token, within, display, publish, label):
    """Asks for admission; while the answer is awaited, an event published every half second
    reaches the open display within a second. Returns the time admission took."""
    started = time.monotonic()
    with Conn(svc.port, timeout=30) as c:
        c.send(support.upgrade_request(svc.port, token))
        n = 0
        while not select.select([c.sock], [], [], 0.5)[0]:
            assert time.monotonic() - started < within + 5, "admission never answered"
            relayed(display, f"{label} {n}", publish, within=1.0)
            n += 1
        status = c.read_response().status
    took = time.monotonic() - started
    print(f"{label}: admission answered {status} after {took:.2f}s")
    assert status == 500
    assert took <= within, f"admission answered after {took:.2f}s"
    return took


@pytest.mark.slow
def test_database_reset_then_blackholed_then_healed(redis_server, mariadb, db_proxy, publish,
                                                    start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb, env=through(db_proxy))
    cid, display = new_display(svc, mariadb)
    try:
        assert db_proxy.accepted > 0  # the lookup went through the proxy
        _, token = mariadb.add_client(f"faults-late-{time.monotonic_ns()}", FB)

        # Stopped: every connection is reset, the pooled ones and new ones.
        db_proxy.reset()
        admission_fails_while_served(svc, token, 1.0, display, publish, "reset")
        rec = svc.wait_msg_prefix("Error getting slideshow client via token. Error ")
        assert rec["level"] == "ERROR"
        access = svc.wait_for(lambda r: r.get("msg") == "HTTP request"
                              and r.get("route") == "/slideshow/connect" and r.get("status") == 500)
        assert access["level"] == "ERROR"
        relayed(display, "while stopped", publish, within=1.0)

        # Started again: a lookup opens a new connection, which stays in the pool.
        db_proxy.pass_through()
        status, took = timed_admission(svc, "faults-unknown-token")
        assert status == 401 and took < SLACK, (status, took)

        # Partitioned: the pooled connection's answer never comes (nor would a new one's
        # greeting).
        db_proxy.blackhole()
        took = admission_fails_while_served(svc, token, DB_READ_TIMEOUT + 2, display, publish,
                                            "blackhole")
        assert took >= DB_CONNECT_TIMEOUT - 0.5, "failed before any time limit ran out"
        failures = svc.wait_count(lambda r: r.get("msg", "").startswith(
            "Error getting slideshow client via token. Error "), 2)
        assert len(failures) == 2

        db_proxy.pass_through()
        name = f"faults-healed-{time.monotonic_ns()}"
        healed_id, healed_token = mariadb.add_client(name, FB)
        started = time.monotonic()
        healed = open_display(svc, healed_token, name)
        took = time.monotonic() - started
        try:
            assert took < SLACK, f"admission after the heal took {took:.2f}s"
            publish(relay_event(0, FB, 2, "healed"))
            for d in (display, healed):
                assert d.next_message(5).payload == client_message(2, "healed")
            # Writes go through the healed proxy too.
            support.wait_until(lambda: mariadb.online(healed_id) == 1, what="Online written")
        finally:
            healed.close()
        not_torn_down(svc, cid)
    finally:
        display.close()


def test_offline_update_outlasts_a_short_database_blip_and_gives_up_after_three_tries(
        redis_server, mariadb, db_proxy, start_slideshow):
    svc = start_slideshow(redis=redis_server, db=mariadb, env=through(db_proxy))
    failed = "Failed to mark slideshow client {} offline. Error "

    # A blip shorter than the pauses between tries: the display ends up offline all the same.
    cid, display = new_display(svc, mariadb)
    support.wait_until(lambda: mariadb.online(cid) == 1, what="Online written")
    db_proxy.reset()
    display.close()
    time.sleep(0.5)  # the first try fails at once; the next comes a second after it
    db_proxy.pass_through()
    svc.wait_msg(f"Client {cid} disconnecting", timeout=5)
    assert mariadb.online(cid) == 0
    assert svc.count(lambda r: r.get("msg", "").startswith(failed.format(cid))) == 0

    # Down for longer than the three tries: one error line, about 2 s after the end.
    cid, display = new_display(svc, mariadb)
    support.wait_until(lambda: mariadb.online(cid) == 1, what="Online written")
    db_proxy.reset()
    ended = time.monotonic()
    display.close()
    rec = svc.wait_msg_prefix(failed.format(cid), timeout=10)
    took = time.monotonic() - ended
    db_proxy.pass_through()
    assert rec["level"] == "ERROR"
    assert 1.8 <= took < 2 + SLACK, f"gave up after {took:.2f}s"
    assert mariadb.online(cid) == 1


def test_admissions_queued_behind_a_hung_database_past_the_deadline_get_503(
        redis_server, mariadb, db_proxy, start_slideshow):
    """A herd larger than the directory keeps up with: while every database connection hangs,
    the lookups that could not even start within the request deadline (10 s) are answered 503
    at once instead of waiting their turn; the others fail on the database's limits with 500.
    Every admission is answered."""
    svc = start_slideshow(redis=redis_server, db=mariadb, env=through(db_proxy))
    rows = mariadb.add_clients([f"faults-herd-{i}-{time.monotonic_ns()}" for i in range(100)], FB)
    db_proxy.blackhole()
    answers = {}

    def admit(token):
        answers[token] = timed_admission(svc, token)
    threads = [threading.Thread(target=admit, args=(t,)) for _, t in rows]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=90)
    db_proxy.pass_through()
    assert len(answers) == len(rows), "some admissions were never answered"
    statuses = collections.Counter(status for status, _ in answers.values())
    print(f"herd behind a hung database: {dict(statuses)}, slowest answer "
          f"{max(took for _, took in answers.values()):.1f}s")
    assert set(statuses) <= {500, 503}, statuses
    assert statuses[503] > 0 and statuses[500] > 0, statuses
    for status, took in answers.values():
        if status == 503:
            # Refused when a connection came free after the deadline had passed, never
            # before it; without the deadline the last of 100 would wait five rounds of 5 s.
            assert 10 - LAG <= took < 4 * DB_CONNECT_TIMEOUT, took
    svc.wait_msg("Error getting slideshow client via token. Error database busy: no connection "
                 "free within 10000 ms")


def peer_closed_unanswered(port):
    """Connections to `port` that the peer has closed and the service has not (CLOSE_WAIT)."""
    n = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "08":
                    n += 1
    return n


def test_displays_gone_while_the_database_fails_give_their_connections_back_at_once(
        redis_server, mariadb, db_proxy, start_slideshow):
    """Their offline updates take seconds of tries; the connections of displays that have left
    are not held open meanwhile (a wave of departures during an outage would use up the
    descriptors)."""
    svc = start_slideshow(redis=redis_server, db=mariadb, env=through(db_proxy))
    ids, names, crowd = crowd_of(svc, mariadb, 20, FB, "leaving")
    wait_registered(svc, names)
    support.wait_until(lambda: {mariadb.online(c) for c in ids} == {1}, what="Online written")
    db_proxy.reset()
    crowd.close()
    support.wait_until(lambda: peer_closed_unanswered(svc.port) == 0, timeout=1.0,
                       interval=0.02, what="the departed displays' connections closed")
    # Their teardowns are still on their tries.
    for cid in ids:
        not_torn_down(svc, cid)
    db_proxy.pass_through()
    svc.wait_count(lambda r: r.get("msg") in {f"Client {c} disconnecting" for c in ids},
                   len(ids), timeout=10)


# --- the OpenTelemetry collector ---

CROWD = 1000
OTLP_FB = 7604
ROUNDS = 30
QUIET = 0.05


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip(f"{needed} descriptors needed, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def broadcast_time(publish, crowd, body):
    """Seconds from publishing an event for the whole food bank to its arrival at the last
    display; None when too many of the arrival times are hidden."""
    # Nothing is read while the service writes: the kernel times tell when frames came.
    crowd.pause()
    started = time.time()
    publish(relay_event(0, OTLP_FB, 2, body))
    time.sleep(QUIET)
    crowd.resume()
    stamps = crowd.arrivals(client_message(2, body), timeout=30, kernel=True)
    # A frame read together with a ping that came after it has no time of its own.
    known = [t for t in stamps if t is not None]
    return max(known) - started if len(known) >= 0.9 * len(stamps) else None


def typical(times):
    """The mean of the middle 60 %: the fan-out time has two modes a few milliseconds apart
    and a few outliers, over which a median would jump."""
    cut = len(times) // 5
    middle = sorted(times)[cut:len(times) - cut]
    return sum(middle) / len(middle)


def broadcast_times(publish, crowd, label):
    """broadcast_time for ROUNDS events, fastest first; a round hidden by pings is repeated."""
    times = []
    for n in range(ROUNDS * 2):
        took = broadcast_time(publish, crowd, f"{label} {n}")
        if took is not None:
            times.append(took)
            if len(times) == ROUNDS:
                return sorted(times), n + 1
    raise AssertionError(f"{label}: arrival times hidden in {ROUNDS * 2 - len(times)} rounds")


@pytest.mark.slow
def test_blackholed_collector_slows_no_broadcast_and_no_stop(redis_server, mariadb, otlp_sink,
                                                            fault_proxy, publish,
                                                            start_slideshow):
    raise_descriptor_limit(CROWD + 256)
    host, port = otlp_sink.endpoint.rsplit("/", 1)[-1].rsplit(":", 1)
    proxy = fault_proxy(host, int(port))
    svc = start_slideshow(redis=redis_server, db=mariadb,
                          env=support.telemetry_env(f"http://{proxy.address}"))
    # Pings spread evenly rather than in bursts, the same in both measurements.
    _, names, crowd = crowd_of(svc, mariadb, CROWD, OTLP_FB, "crowd", wave=50,
                               spread=PING_INTERVAL)
    try:
        wait_registered(svc, names, timeout=60)
        # The collector is reached through the proxy.
        otlp_sink.wait(lambda: otlp_sink.of("logs") and otlp_sink.of("metrics"),
                       what="logs and metrics")
        _, warm = broadcast_times(publish, crowd, "warm-up")
        healthy, sent = broadcast_times(publish, crowd, "healthy")

        proxy.blackhole()
        # Exports are under way and held.
        support.wait_until(lambda: proxy.held_bytes > 0, what="an export held")
        blackholed, sent_blackholed = broadcast_times(publish, crowd, "blackholed")
        sent += sent_blackholed
        status, took = timed_health(svc)
        assert status == 200 and took < SLACK, (status, took)
        print(f"broadcast to {CROWD} displays: healthy collector "
              f"{typical(healthy) * 1000:.1f} ms, blackholed {typical(blackholed) * 1000:.1f} ms")
        print("rounds ms", [round(t * 1000, 1) for t in healthy],
              [round(t * 1000, 1) for t in blackholed])
        assert typical(blackholed) <= 1.5 * typical(healthy), (healthy, blackholed)
        assert all(len(got) == sent + warm for got in crowd.received())

        # The held exports get what is left of the stop's 10 s; the process is gone by then.
        svc.wait_signals_caught()
        started = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        code = svc.wait_exit(timeout=support.TELEMETRY_SHUTDOWN_DEADLINE + 30)
        took = time.monotonic() - started
        print(f"stopped in {took:.2f}s")
        assert code == 0, svc.log_excerpt()
        assert took <= support.TELEMETRY_SHUTDOWN_DEADLINE, \
            f"stopping took {took:.2f}s"
    finally:
        crowd.close()


# --- idle connections ---

SLOWLORIS_FB = 7605
CAP = 200
IDLE = 300


@pytest.mark.slow
def test_idle_connections_over_the_cap_get_503_and_the_rest_are_cut_at_the_head_deadline(
        redis_server, mariadb, publish, start_slideshow):
    # test_limits.py checks the 503 itself (a cap of 5); test_robustness.py that 300 idle
    # connections disturb nobody. Here they meet: a cap, a flood over it, and the deadline.
    svc = start_slideshow(redis=redis_server, db=mariadb, env={"MAX_CONNECTIONS": str(CAP)})
    name = f"faults-bystander-{time.monotonic_ns()}"
    cid, token = mariadb.add_client(name, SLOWLORIS_FB)
    display = open_display(svc, token, name)
    flood = []
    try:
        publish(relay_event(0, SLOWLORIS_FB, 2, "before"))
        assert display.next_message(5).payload == client_message(2, "before")
        sel = selectors.DefaultSelector()
        for _ in range(IDLE):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=support.WAIT)
            sock.setblocking(False)
            opened = time.monotonic()
            conn = {"opened": opened, "data": b"", "closed": None}
            flood.append((sock, conn))
            sel.register(sock, selectors.EVENT_READ, conn)

        deadline = time.monotonic() + REQUEST_HEAD_DEADLINE + 5
        next_event, n, open_count = time.monotonic(), 0, IDLE
        while open_count and time.monotonic() < deadline:
            if time.monotonic() >= next_event:
                body = f"during {n}"
                n += 1
                relayed_to(display, body, publish, SLOWLORIS_FB, within=1.0)
                next_event = time.monotonic() + 1.0
            for key, _ in sel.select(max(0.0, min(next_event, deadline) - time.monotonic())):
                conn = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    conn["data"] += chunk
                else:
                    conn["closed"] = time.monotonic()
                    sel.unregister(key.fileobj)
                    open_count -= 1
        sel.close()
        assert not open_count, f"{open_count} idle connections still open"

        refused = [c for _, c in flood if c["data"]]
        cut = [c for _, c in flood if not c["data"]]
        # The display holds one place.
        assert len(cut) == CAP - 1 and len(refused) == IDLE - CAP + 1, (len(cut), len(refused))
        for c in refused:
            assert c["data"].startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), c["data"]
            assert b"\r\nConnection: close\r\n" in c["data"]
            assert c["closed"] - c["opened"] < SLACK
        lives = sorted(c["closed"] - c["opened"] for c in cut)
        print(f"{len(refused)} refused, {len(cut)} cut after {lives[0]:.2f}-{lives[-1]:.2f}s; "
              f"{n} events delivered meanwhile")
        assert 9.0 <= lives[0] and lives[-1] <= 13.0, (lives[0], lives[-1])
        assert n >= REQUEST_HEAD_DEADLINE - 1

        warn = svc.wait_msg("Connections refused at the connection limit")
        assert warn["level"] == "WARN" and warn["limit"] == CAP and warn["refused"] >= 1
        assert timed_health(svc)[0] == 200
        relayed_to(display, "after", publish, SLOWLORIS_FB, within=1.0)
        not_torn_down(svc, cid)
    finally:
        for sock, _ in flood:
            sock.close()
        display.close()
