"""What the main application and the screens do all day: events published on the relay (to one
display, to a food bank, now and then to every display of the large food bank), displays
switched off and on (churn), and download progress reports. One thread, Poisson arrivals at
fixed rates, until stopped or until its end time."""

import dataclasses
import json
import random
import threading
import time

import redis

import rig

EVENT_TYPES = (2, 4)  # set slideshow, live queue snapshot; never 3, which deletes the client


@dataclasses.dataclass
class Event:
    seq: int
    cid: int  # 0: every display of the food bank
    fb: int
    etype: int
    wall: float  # time.time() just before the PUBLISH
    mono: float  # time.monotonic() at the same moment
    kind: str  # "client", "foodbank", "large"
    published: bool = False
    receivers: int = -1  # subscribers that got it, as Redis answers

    @property
    def body(self):
        return f"soak {self.seq}"


@dataclasses.dataclass
class Rates:
    client_events: float  # per second, each to one display
    foodbank_events: float  # per second, each to every display of a small food bank
    large_every: float  # seconds between events to the whole large food bank
    churn_per_minute: float  # share of the displays switched off and on each minute
    progress_share: float  # share of the displays that report download progress
    progress_every: float  # seconds between two reports of one such display


class Traffic:
    def __init__(self, the_rig, displays, foodbanks, large_fb, rates, seed):
        """displays: [(client id, food bank)] by display index."""
        self.rig = the_rig
        self.displays = displays
        self.small = [fb for fb in foodbanks if fb != large_fb]
        self.large_fb = large_fb
        self.rates = rates
        self.rng = random.Random(seed)
        n = len(displays)
        self.reporters = self.rng.sample(range(n), max(1, int(n * rates.progress_share)))
        self.progress = {i: 0.0 for i in self.reporters}
        self.events = []
        self.closes = []  # (wall time, display index) of every close the harness made
        self.closes_lock = threading.Lock()
        self.progress_sent = 0
        self.publish_errors = 0
        self._stop = threading.Event()
        self._thread = None
        self._client = redis.Redis(host="127.0.0.1", port=the_rig.redis.port,
                                   socket_timeout=2, socket_connect_timeout=2)

    # --- the harness's own closes, also used by the fault thread ---

    def close_display(self, index):
        if self.rig.screens.close_gracefully(index):
            with self.closes_lock:
                self.closes.append((time.time(), index))
            return True
        return False

    # --- the thread ---

    def start(self, until):
        self._thread = threading.Thread(target=self._run, args=(until,), daemon=True,
                                        name="traffic")
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=30)

    def _next(self, rate, now):
        return now + self.rng.expovariate(rate) if rate > 0 else float("inf")

    def _run(self, until):
        r = self.rates
        n = len(self.displays)
        now = time.monotonic()
        due = {
            "client": self._next(r.client_events, now),
            "foodbank": self._next(r.foodbank_events, now),
            "large": now + r.large_every,
            "churn": self._next(n * r.churn_per_minute / 60.0, now),
            "progress": self._next(len(self.reporters) / r.progress_every, now),
        }
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= until:
                return
            what = min(due, key=due.get)
            if due[what] > now:
                self._stop.wait(min(0.05, due[what] - now))
                continue
            if what == "client":
                i = self.rng.randrange(n)
                cid, fb = self.displays[i]
                self._publish(cid, fb, "client")
                due[what] = self._next(r.client_events, now)
            elif what == "foodbank":
                self._publish(0, self.rng.choice(self.small), "foodbank")
                due[what] = self._next(r.foodbank_events, now)
            elif what == "large":
                self._publish(0, self.large_fb, "large")
                due[what] = now + r.large_every
            elif what == "churn":
                open_ = self.rig.screens.upgraded()
                if open_:
                    self.close_display(self.rng.choice(open_))
                due[what] = self._next(n * r.churn_per_minute / 60.0, now)
            else:
                self._report_progress(self.rng.choice(self.reporters))
                due[what] = self._next(len(self.reporters) / r.progress_every, now)

    def _publish(self, cid, fb, kind):
        event = Event(len(self.events) + 1, cid, fb, self.rng.choice(EVENT_TYPES),
                      time.time(), time.monotonic(), kind)
        self.events.append(event)
        try:
            event.receivers = self._client.publish(
                rig.RELAY_CHANNEL, rig.support.relay_event(cid, fb, event.etype, event.body))
            event.published = True
        except redis.RedisError:
            # Redis down: the event never left; the oracle does not judge it.
            self.publish_errors += 1

    def _report_progress(self, index):
        p = self.progress[index] = min(100.0, self.progress[index] + 7.5) % 100.0
        body = json.dumps({"progress": round(p, 1)})
        if self.rig.screens.send_text(index, json.dumps({"messageType": 5, "body": body})):
            self.progress_sent += 1

    def close(self):
        try:
            self._client.close()
        except redis.RedisError:
            pass
