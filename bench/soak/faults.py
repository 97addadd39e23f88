"""The faults the soak injects, on a schedule, from one thread: each is recorded with its start
(the fault made), its heal (the harness undid it) and its end (the fleet is whole again: every
instance up, subscribed and in HAProxy, or the collector taking exports again). An event whose
delivery window touches [start, end] is not judged, and an ERROR record inside [start, end +
ERROR_GRACE] is explained when its message is one the fault's kind is expected to cause."""

import dataclasses
import threading
import time

import rig

# After the end of a fault, an ERROR can still come from what was in flight at the heal: a
# statement or an export waits out its limit (5 s to connect, 10 s to read), a session's
# offline update its last try.
ERROR_GRACE = 15.0

# What each kind of fault is expected to make an instance log at ERROR: (message prefix, fields
# the record must also have). Anything else at ERROR is a finding (docs/operations.md, section 5,
# lists these lines per failure).
_REDIS_LOST = [
    ("Relay subscription lost", {}),
    ("Redis client failure", {}),
    # The health route's 500 while Redis does not answer.
    ("HTTP request", {"status": 500, "path": "/"}),
    ("Failed to alert servers to new slideshow client state", {}),
    ("Failed to relay download progress", {}),
]
EXPECTED_ERRORS = {
    "redis-restart": _REDIS_LOST,
    "redis-blackhole": _REDIS_LOST,
    # The Online writes go through the blackholed main pool; lookups do not.
    "db-blackhole": [("Failed to mark slideshow client", {})],
    # The killed process writes nothing more; the other one and the restarted one should not
    # complain.
    "instance-kill": [],
    "rolling-restart": [],
    "collector-blackhole": [("OpenTelemetry tracing error", {}),
                            ("Telemetry shutdown failed", {})],
}


def explains(kind, rec):
    """The expected message a fault of this kind explains the record by, or None."""
    for prefix, fields in EXPECTED_ERRORS[kind]:
        if str(rec.get("msg", "")).startswith(prefix) and \
                all(rec.get(k) == v for k, v in fields.items()):
            return prefix
    return None


def schedule(run_seconds, smoke):
    """[(seconds after the run's start, kind, parameters)] in order. The restarts come first, so
    that the processes the memory check follows live through most of the run; then the other
    faults in turn, repeated, until 85 % of the run, leaving a quiet end."""
    if smoke:
        return [
            (8, "instance-kill", {"name": "a", "down": 3}),
            (30, "rolling-restart", {}),
            (62, "redis-restart", {"down": 3, "crash": True}),
            (82, "redis-blackhole", {"seconds": 10}),
            (110, "db-blackhole", {"seconds": 12}),
            (135, "collector-blackhole", {"seconds": 12}),
        ]
    plan = [(max(20.0, 0.02 * run_seconds), "instance-kill", {"name": "a", "down": 5}),
            (max(60.0, 0.05 * run_seconds), "rolling-restart", {})]
    cycle = [("redis-restart", {"down": 10}), ("redis-blackhole", {"seconds": 20}),
             ("db-blackhole", {"seconds": 30}), ("collector-blackhole", {"seconds": 30})]
    first, last = 0.2 * run_seconds, 0.85 * run_seconds
    n = max(len(cycle), int((last - first) // 240))
    for k in range(n):
        kind, params = cycle[k % len(cycle)]
        params = dict(params)
        if kind == "redis-restart":
            params["crash"] = (k // len(cycle)) % 2 == 0  # a crash, then a clean stop, in turn
        plan.append((first + k * (last - first) / n, kind, params))
    return sorted(plan, key=lambda step: step[0])


@dataclasses.dataclass
class Fault:
    kind: str
    params: dict
    start: float = 0.0  # wall-clock times
    healed: float = 0.0
    end: float = 0.0
    end_mono: float = 0.0
    ok: bool = True
    detail: str = ""
    online_right_after: float = None  # seconds after the end; None: not within the watch
    online_wrong: dict = None  # the rows still wrong when the watch gave up
    corrections: dict = None  # the presence correction's changes until the next fault

    def failed(self, why):
        self.ok = False
        self.detail = (self.detail + "; " if self.detail else "") + why


class Injector:
    """Runs the schedule on its own thread; after each fault, watches the Online column until it
    is right again (or the next fault is due)."""

    def __init__(self, the_rig, traffic, plan, run_start_mono, foodbanks, min_gap, log):
        self.rig = the_rig
        self.traffic = traffic
        self.plan = plan
        self.t0 = run_start_mono
        self.foodbanks = foodbanks
        self.min_gap = min_gap
        self.log = log
        self.faults = []
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="faults")

    def start(self):
        self._thread.start()

    def join(self, timeout):
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self):
        self._stop.set()

    def _sleep_until(self, mono):
        self._stop.wait(max(0.0, mono - time.monotonic()))
        return not self._stop.is_set()

    def _run(self):
        try:
            for k, (offset, kind, params) in enumerate(self.plan):
                earliest = self.faults[-1].end_mono + self.min_gap if self.faults else 0.0
                if not self._sleep_until(max(self.t0 + offset, earliest)):
                    return
                fault = Fault(kind, dict(params))
                self.faults.append(fault)
                self.log(f"fault {kind} {params} begins")
                fault.start = time.time()
                try:
                    getattr(self, "_" + kind.replace("-", "_"))(fault, **params)
                except (AssertionError, OSError, TimeoutError) as e:
                    fault.failed(f"{type(e).__name__}: {e}"[:400])
                fault.end = time.time()
                fault.end_mono = time.monotonic()
                fault.healed = fault.healed or fault.end
                self.log(f"fault {kind} ends after {fault.end - fault.start:.1f} s"
                         + ("" if fault.ok else f": FAILED {fault.detail}"))
                following = self.plan[k + 1][0] + self.t0 if k + 1 < len(self.plan) else None
                self._watch_online(fault, following)
        except BaseException as e:  # noqa: BLE001 - reported by the run as a failed check
            self.error = f"{type(e).__name__}: {e}"

    # --- the faults ---

    def _redis_restart(self, fault, down, crash=True):
        fault.params["how"] = "SIGKILL" if crash else "stop"
        if crash:
            self.rig.redis.crash()
        else:
            self.rig.redis.stop()
        self._stop.wait(down)
        self.rig.redis.start_again()
        fault.healed = time.time()
        self._wait_subscribed(fault.start)

    def _redis_blackhole(self, fault, seconds):
        self._blackhole(fault, seconds, "redis")
        self._wait_subscribed(fault.start)

    def _db_blackhole(self, fault, seconds):
        self._blackhole(fault, seconds, "db")

    def _blackhole(self, fault, seconds, peer):
        """Every instance's path to `peer` swallows traffic for `seconds`, then passes again."""
        proxies = [self.rig.proxies[(name, peer)] for name in self.rig.instances]
        for p in proxies:
            p.blackhole()
        self._stop.wait(seconds)
        for p in proxies:
            p.pass_through()
        fault.healed = time.time()

    def _instance_kill(self, fault, name, down):
        self.rig.current(name).ended = time.time()
        self.rig.instances[name].svc.kill()  # SIGKILL
        self._wait_moved(name)
        self._stop.wait(max(0.0, fault.start + down - time.time()))
        self._restart(name)
        fault.healed = time.time()
        self._rebalance(fault)

    def _rolling_restart(self, fault):
        """Each instance in turn: SIGTERM, HAProxy takes it out and its displays land on the
        other, started again, back in HAProxy; then the next."""
        codes = {}
        for name, inst in self.rig.instances.items():
            self.rig.current(name).ended = time.time()
            codes[name] = inst.stop()
            self._wait_moved(name)
            self._restart(name)
        fault.healed = time.time()
        fault.params["exit_status"] = codes
        if any(code != 0 for code in codes.values()):
            fault.failed(f"exit status after SIGTERM {codes}")
        self._rebalance(fault)

    def _collector_blackhole(self, fault, seconds):
        before = sum(self.rig.exports().values())
        self.rig.collector_proxy.blackhole()
        self._stop.wait(seconds)
        during = sum(self.rig.exports().values()) - before
        self.rig.collector_proxy.pass_through()
        fault.healed = time.time()
        fault.params["exports_during"] = during
        # Whole again once the collector takes an export again.
        healed = sum(self.rig.exports().values())
        rig.support.wait_until(lambda: sum(self.rig.exports().values()) > healed, timeout=60,
                               interval=0.2, what="an export after the heal")

    # --- helpers ---

    def _restart(self, name):
        """Started on its port again (fleet.Instance waits until it listens and subscribed);
        returns once HAProxy has it back."""
        self.rig.instances[name].start()
        self._wait_up([name])

    def _wait_up(self, names, timeout=30):
        for name in names:
            self.rig.haproxy.wait_status(name, "UP", timeout=timeout)

    def _wait_moved(self, name, timeout=30):
        """HAProxy has taken the stopped instance out, and its displays are open again (on the
        other one)."""
        self.rig.haproxy.wait_status(name, "DOWN", timeout=timeout)
        self._wait_reconnected(timeout)

    def _wait_reconnected(self, timeout=30):
        n = len(self.traffic.displays)
        rig.support.wait_until(lambda: len(self.rig.screens.upgraded()) >= 0.98 * n, timeout,
                               interval=0.2, what="the displays connected again")

    def _wait_subscribed(self, since, timeout=60):
        """Every instance has confirmed its subscription since `since` (when it lost it), its
        health route answers 200, and HAProxy has it back."""
        def back(inc):
            inc.update()
            lost = [t for t, r in inc.records
                    if t >= since and r.get("msg") == "Relay subscription lost"]
            confirmed = [t for t, r in inc.records if r.get("msg") == "Relay subscription confirmed"]
            return not lost or (confirmed and max(confirmed) >= max(lost))
        for name, inst in self.rig.instances.items():
            rig.support.wait_until(lambda: back(self.rig.current(name)), timeout, interval=0.2,
                                   what=f"instance {name} subscribed again")
            rig.support.wait_until(lambda: _health(inst) == 200, timeout, interval=0.2,
                                   what=f"instance {name} healthy again")
        self._wait_up(list(self.rig.instances), timeout)

    def _rebalance(self, fault, timeout=30):
        """After a restart one instance holds nearly every display; HAProxy (leastconn) only
        places new sessions. Half the difference is switched off and on, and lands on the
        other instance, as an operator would do it."""
        held = {name: inst.holds() for name, inst in self.rig.instances.items()}
        (heavy, h), (light, l) = sorted(held.items(), key=lambda kv: -len(kv[1]))
        index = {cid: i for i, (cid, _) in enumerate(self.traffic.displays)}
        moving = sorted(h - l)[: (len(h) - len(l)) // 2]
        for cid in moving:
            self.traffic.close_display(index[cid])
        self._wait_reconnected(timeout)
        fault.params["moved"] = len(moving)

    def _watch_online(self, fault, following_mono):
        """Seconds after the fault's end until the Online column agrees with the sessions the
        instances hold, over the rows whose session did not just start or end (a change takes a
        moment to reach both the table and the log)."""
        now = time.monotonic()
        deadline = now + 6 * self.rig.period + 30
        if following_mono is not None:
            # The next fault waits for its time, or at least the gap after this one.
            deadline = min(deadline, max(following_mono, now + self.min_gap))
        while time.monotonic() < deadline and not self._stop.is_set():
            now = time.time()
            settling = self.rig.recently_changed(now - 3.0)
            with self.traffic.closes_lock:
                settling |= {self.traffic.displays[i][0] for t, i in self.traffic.closes
                             if t >= now - 3.0}
            held = self.rig.held()
            online = self.rig.online(self.foodbanks)
            wrong = [cid for cid, v in online.items()
                     if cid not in settling and bool(v) != (cid in held)]
            if not wrong:
                fault.online_right_after = round(now - fault.end, 2)
                fault.online_wrong = None
                return
            fault.online_wrong = {
                "online_without_session": sorted(c for c in wrong if online[c])[:20],
                "session_but_offline": sorted(c for c in wrong if not online[c])[:20]}
            self._stop.wait(0.5)


def _health(inst):
    try:
        return inst.health()
    except (OSError, TimeoutError, ValueError):
        return None
