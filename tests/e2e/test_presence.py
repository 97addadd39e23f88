"""Presence correction: the Online column of the directory follows the sessions the fleet holds,
also after what the sessions themselves cannot report: an instance killed without its teardown,
an offline update that failed, an online update that failed. Instances sync every second here
(PRESENCE_SYNC_SECONDS=1), so an instance is dead after 3 s without a heartbeat."""

import threading
import time

import pytest

import fleet
import support

FB = 9801
PERIOD = 1
KEY_PREFIX = "{slideshow-presence}:"


@pytest.fixture
def presence(own_redis, mariadb, start_slideshow, fault_proxy):
    """Starts instances on one Redis and the module's MariaDB; `main_proxy` sends the main
    pool (the one that writes Online) through a fault-injecting proxy."""
    env = {"PRESENCE_SYNC_SECONDS": str(PERIOD)}

    def start(main_proxy=None, extra=None):
        e = dict(env)
        e["OTEL_SERVICE_INSTANCE_ID"] = f"presence-{time.monotonic_ns()}"
        if main_proxy is not None:
            e["HALVERIN_DB_URL"] = f"tcp(127.0.0.1:{main_proxy.port})"
        e.update(extra or {})
        svc = start_slideshow(redis=own_redis, db=mariadb, env=e)
        svc.instance_id = e["OTEL_SERVICE_INSTANCE_ID"]
        return svc

    start.db_proxy = lambda: fault_proxy("127.0.0.1", int(mariadb.env["LOCAL_MARIADB_PORT"]))
    return start


def rows(mariadb, n, label):
    return mariadb.add_clients([f"presence-{label}-{i}-{time.monotonic_ns()}" for i in range(n)],
                               FB)


def online(mariadb, ids):
    """{id: Online} read straight from the table."""
    conn = mariadb._connect()
    try:
        with conn.cursor() as cur:
            cur.execute(f"SELECT id, Online FROM SlideShowClients WHERE id IN "
                        f"({','.join(['%s'] * len(ids))})", list(ids))
            return dict(cur.fetchall())
    finally:
        conn.close()


def wait_online(mariadb, ids, value, timeout=15, what=None):
    support.wait_until(lambda: set(online(mariadb, ids).values()) == {value}, timeout,
                       interval=0.1, what=what or f"{len(ids)} rows Online={value}")


def split_over(instances, rows_):
    """Displays for `rows_` dealt in turn to the instances, all open; returns them."""
    screens = [fleet.Screens(svc.port, [t for _, t in rows_[i::len(instances)]])
               for i, svc in enumerate(instances)]
    for sc in screens:
        sc.wait_open()
    return screens


def statuses(listener, status):
    """Client ids announced with this status on the relay so far."""
    return {m["client_id"] for _, _, m in listener.events(1) if m.get("status") == status}


def test_killed_instance_is_taken_over_and_moved_displays_stay_online(presence, mariadb,
                                                                       own_redis):
    a, b = presence(), presence()
    gone, moved = rows(mariadb, 6, "gone"), rows(mariadb, 4, "moved")
    on_a = fleet.Screens(a.port, [t for _, t in gone + moved])
    on_a.wait_open()
    wait_online(mariadb, [c for c, _ in gone + moved], 1)
    support.wait_until(lambda: own_redis.client().scard(f"{KEY_PREFIX}held:" + a.instance_id)
                       == 10, what="a's record of its 10 clients")
    listener = fleet.Listener(own_redis)
    try:
        killed = time.monotonic()
        a.kill()
        on_a.close()
        # Four displays come back on b before anyone notices a is gone.
        on_b = fleet.Screens(b.port, [t for _, t in moved])
        on_b.wait_open()
        wait_online(mariadb, [c for c, _ in gone], 0, timeout=4 * PERIOD + 10,
                    what="a's displays marked offline")
        took = time.monotonic() - killed
        # Never before three periods without a heartbeat; the last came at most one before.
        assert took >= 2 * PERIOD
        assert set(online(mariadb, [c for c, _ in moved]).values()) == {1}
        support.wait_until(lambda: statuses(listener, -1) >= {c for c, _ in gone},
                           what="the disconnected statuses announced")
        assert not statuses(listener, -1) & {c for c, _ in moved}
        r = own_redis.client()
        assert not r.exists(f"{KEY_PREFIX}held:" + a.instance_id)
        assert a.instance_id.encode() not in r.hkeys(f"{KEY_PREFIX}instances")
        b.wait_msg("Presence corrected")
        on_b.close()
    finally:
        listener.close()
    print(f"PRESENCE killed instance corrected after {took:.2f}s")


def test_restart_under_the_same_instance_id_puts_right_what_the_killed_process_left(
        presence, mariadb):
    """A stable instance id (the guide suggests the host name): the restarted process finds
    its predecessor's record under its own id and corrects it, without waiting for a
    takeover."""
    fixed = {"OTEL_SERVICE_INSTANCE_ID": f"stable-{time.monotonic_ns()}"}
    a = presence(extra=fixed)
    gone, back = rows(mariadb, 3, "gone"), rows(mariadb, 2, "back")
    screens = fleet.Screens(a.port, [t for _, t in gone + back])
    screens.wait_open()
    wait_online(mariadb, [c for c, _ in gone + back], 1)
    time.sleep(1.5 * PERIOD)  # a period records the five
    a.kill()
    screens.close()
    again = presence(extra=fixed)
    returned = fleet.Screens(again.port, [t for _, t in back])
    returned.wait_open()
    # The returned displays never read 0: not while the predecessor's record is put right,
    # nor in the period after.
    back_ids, gone_ids = [c for c, _ in back], [c for c, _ in gone]
    zeros, settled = set(), None
    deadline = time.monotonic() + 3 * PERIOD + 5
    while settled is None or time.monotonic() < settled + PERIOD:
        assert time.monotonic() < deadline, "the predecessor's displays never marked offline"
        now = online(mariadb, back_ids + gone_ids)
        zeros |= {c for c in back_ids if now[c] != 1}
        if settled is None and all(now[c] == 0 for c in gone_ids):
            settled = time.monotonic()
        time.sleep(0.02)
    assert not zeros, f"displays back on the restarted process read 0: {sorted(zeros)}"
    returned.close()


def test_redis_outage_longer_than_three_periods_takes_no_live_instance_for_dead(
        presence, mariadb, own_redis, fault_proxy):
    """Both instances lose Redis for longer than three periods: when it is back every heartbeat
    is old, but neither may take the other for dead, since it was cut off too."""
    proxies = [fault_proxy("127.0.0.1", own_redis.port) for _ in range(2)]
    a, b = (presence(extra={"redisAddr": p.address}) for p in proxies)
    ids = rows(mariadb, 10, "outage")
    screens = split_over((a, b), ids)
    held = [c for c, _ in ids]
    wait_online(mariadb, held, 1)
    time.sleep(1.5 * PERIOD)  # each instance has recorded its displays
    listener = fleet.Listener(own_redis)
    try:
        for p in proxies:
            p.blackhole()
        time.sleep(4 * PERIOD + 1)
        for p in proxies:
            p.pass_through()
        healed = time.monotonic()
        zeros = set()
        while time.monotonic() - healed < 4 * PERIOD:
            zeros |= {c for c, v in online(mariadb, held).items() if v != 1}
            time.sleep(0.02)
        assert not zeros, f"held displays read as 0 after the outage: {sorted(zeros)}"
        assert not statuses(listener, -1) & set(held)
        for svc in (a, b):
            svc.drain()
            assert not [r for r in svc.records() if r.get("msg") == "Presence corrected"
                        and r.get("instances_taken_over")]
    finally:
        listener.close()
        for sc in screens:
            sc.close()


def test_failed_offline_and_online_updates_are_retried(presence, mariadb, own_redis):
    proxy = presence.db_proxy()
    svc = presence(main_proxy=proxy)
    (leaving_id, leaving), (late_id, late) = rows(mariadb, 2, "updates")
    display = fleet.Screens(svc.port, [leaving])
    display.wait_open()
    wait_online(mariadb, [leaving_id], 1)

    # The main database goes; reads still work through the replica settings.
    proxy.reset()
    display.close()
    svc.wait_msg_prefix(f"Failed to mark slideshow client {leaving_id} offline", timeout=15)
    assert online(mariadb, [leaving_id]) == {leaving_id: 1}
    # A display that connects meanwhile is admitted, but its online update fails.
    newcomer = fleet.Screens(svc.port, [late])
    newcomer.wait_open()
    time.sleep(2 * PERIOD)
    assert online(mariadb, [late_id]) == {late_id: 0}
    svc.wait_msg("Presence sync skipped", timeout=5)

    proxy.pass_through()
    healed = time.monotonic()
    wait_online(mariadb, [leaving_id], 0, what="the failed offline update retried")
    wait_online(mariadb, [late_id], 1, what="the failed online update retried")
    print(f"PRESENCE updates repaired {time.monotonic() - healed:.2f}s after the heal")
    newcomer.close()
    wait_online(mariadb, [late_id], 0)


def test_churn_across_two_instances_never_reads_a_held_display_as_0(presence, mariadb):
    a, b = presence(), presence()
    steady = rows(mariadb, 10, "steady")
    churning = rows(mariadb, 20, "churn")
    holders = split_over((a, b), steady)
    steady_ids = [c for c, _ in steady]
    wait_online(mariadb, steady_ids, 1)
    seen_zero = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            values = online(mariadb, steady_ids)
            seen_zero.extend(c for c, v in values.items() if v != 1)
            stop.wait(0.02)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        # Each churning display opens on one instance, then the other, round after round.
        end = time.monotonic() + 8 * PERIOD
        round_ = 0
        while time.monotonic() < end:
            svc = (a, b)[round_ % 2]
            screens = fleet.Screens(svc.port, [t for _, t in churning])
            screens.wait_open()
            time.sleep(0.3)
            screens.close()
            round_ += 1
    finally:
        stop.set()
        watcher.join()
    assert not seen_zero, f"held displays read as 0: {sorted(set(seen_zero))}"
    # Once the churn is over, Online is exactly the open sessions.
    wait_online(mariadb, [c for c, _ in churning], 0, timeout=5 * PERIOD + 10)
    assert set(online(mariadb, steady_ids).values()) == {1}
    for h in holders:
        h.close()


def test_setting_0_turns_the_correction_off(presence, mariadb, own_redis):
    a = presence(extra={"PRESENCE_SYNC_SECONDS": "0"})
    b = presence(extra={"PRESENCE_SYNC_SECONDS": "0"})
    ids = rows(mariadb, 3, "off")
    screens = fleet.Screens(a.port, [t for _, t in ids])
    screens.wait_open()
    wait_online(mariadb, [c for c, _ in ids], 1)
    a.kill()
    screens.close()
    time.sleep(5 * PERIOD)
    # As before the correction existed: the killed instance's displays stay marked online.
    assert set(online(mariadb, [c for c, _ in ids]).values()) == {1}
    assert not own_redis.client().keys(KEY_PREFIX + "*")
    assert b.alive


@pytest.mark.parametrize("garbage", ["wrong type", "bad members"])
def test_garbage_in_the_records_is_logged_once_and_ignored(presence, mariadb, own_redis,
                                                           garbage):
    r = own_redis.client()
    if garbage == "wrong type":
        r.set(f"{KEY_PREFIX}held:ghost", "not a set")
        r.hset(f"{KEY_PREFIX}instances", "ghost", "1")
    else:
        r.sadd(f"{KEY_PREFIX}held:ghost", "x1", "")
        r.hset(f"{KEY_PREFIX}instances", mapping={"ghost": "1", "weird": "soon"})
    svc = presence()
    cid, token = rows(mariadb, 1, "garbage")[0]
    display = fleet.Screens(svc.port, [token])
    display.wait_open()
    time.sleep(4 * PERIOD)
    assert svc.alive
    svc.drain()
    warnings = [rec for rec in svc.records()
                if rec.get("msg") == "Presence record unreadable; ignored"]
    # Once per key, not once per period.
    assert warnings and len(warnings) == len({w["key"] for w in warnings}), warnings
    assert {w["key"] for w in warnings} >= {f"{KEY_PREFIX}held:ghost"}
    # The ghost's record is taken over and gone; the correction goes on for real clients.
    assert not r.exists(f"{KEY_PREFIX}held:ghost")
    assert r.sismember(f"{KEY_PREFIX}held:{svc.instance_id}", str(cid))
    display.close()
