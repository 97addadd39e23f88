"""The fleet scenarios of the load driver: several instances of the service on one Redis and one
MariaDB, each held by a load process of its own (slideshow-load listen), with one publisher.

  hold       every instance at --sessions idle sessions: memory per session in the service and
             in the kernel, CPU at rest (pings alone)
  broadcast  events to the food bank that every display belongs to, spread over every instance:
             publish to last frame per instance and overall
  death      the instances at 15/19 of --sessions; one is killed with SIGKILL and its displays
             reconnect to the others after a random delay of up to a second: how soon each is
             connected, marked online and reached again, and nothing lost for the others
  ceiling    events to small food banks spread over the fleet at rising rates, until an instance
             stops keeping up; what it logs then
  herd       more displays than the instances' caps (MAX_CONNECTIONS) take: those over the caps
             get 503 at once, the others get in, and the service's memory stays bounded

Correctness checks fail the run; figures are for reading. Called by drive.py for --instances N.
"""

import contextlib
import functools
import itertools
import os
import queue
import signal
import subprocess
import threading
import time

import drive
from drive import fmt, note, verdict

SCENARIOS = ["hold", "broadcast", "death", "ceiling", "herd"]

# Every display of the hold, broadcast and death scenarios belongs to this food bank.
FLEET_FOODBANK = 1
# The ceiling scenario's small food banks: CEILING_BASE + i.
CEILING_BASE = 10000
CEILING_BANKS = 1000
# The ceiling scenario's rates (events per second over the fleet), each for CEILING_STEP_SECONDS;
# an instance keeps up while every event reaches all its displays within CEILING_LATE_MS.
CEILING_RATES = [250, 500, 1000, 2000, 4000, 8000, 16000]
CEILING_STEP_SECONDS = 10
CEILING_LATE_MS = 1000
# Then the first rate over the ceiling for this long.
OVERLOAD_SECONDS = 90
# The death scenario's displays wait up to this long before reconnecting.
RECONNECT_DELAY_MAX_S = 1.0
# After the herd, waves of displays that all find the instances full; what the instances may
# grow by over all of them together (the allocator settling, not the refusals).
HERD_WAVES = 3
HERD_WAVE_GROWTH_KIB = 2048
# The presence period of the death scenario's instances.
DEATH_PRESENCE_SECONDS = 2


def fleet_tokens(k, count):
    return ["load-f-%d-%06d" % (k, i) for i in range(count)]


def ceiling_tokens(k, count):
    return ["load-r-%d-%06d" % (k, i) for i in range(count)]


_sources = itertools.count()


def next_source():
    """A loopback address of its own for a load process. From one address, the kernel looks for
    a free port to a service by walking the range from where it put the last connection to the
    same service: with 15,000 there, every connect walked past them."""
    i = next(_sources)
    return "127.1.%d.%d" % (i // 250, i % 250 + 1)


def sockstat():
    """(TCP sockets in use, TCP buffer memory in bytes) of the whole machine."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                values = dict(zip(words[1::2], words[2::2]))
                return int(values["inuse"]), int(values["mem"]) * os.sysconf("SC_PAGE_SIZE")
    return 0, 0


def slab_kib():
    """The kernel's unreclaimable slab, where socket structures live."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("SUnreclaim:"):
                return int(line.split()[1])
    return 0


@functools.lru_cache(maxsize=None)
def redis_client(address):
    """The driver's own connection to Redis, kept for the run (polled several times a second)."""
    import redis  # python3-redis, installed with the test dependencies
    host, port = address.rsplit(":", 1)
    return redis.Redis(host=host, port=int(port), socket_timeout=5)


def presence_instances(address):
    """How many instances the presence records in Redis list."""
    return redis_client(address).hlen("{slideshow-presence}:instances")


def subscriber_omem(address):
    """The largest output buffer (bytes) Redis holds for a client subscribed to a channel."""
    import redis
    try:
        clients = redis_client(address).client_list(_type="pubsub")
    except redis.RedisError:
        return 0
    return max([int(c.get("omem", 0)) for c in clients] or [0])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Listener:
    """One slideshow-load listen process: its sessions, and its answers to commands."""

    def __init__(self, load_bin, url, tokens_path, count, server_pid, reconnect_urls=(),
                 max_events=100000, threads=1, log_path=os.devnull, source=None, retry=False):
        cmd = [load_bin, "listen", "--json", "--url", url, "--tokens", tokens_path,
               "--count", str(count), "--server-pid", str(server_pid), "--threads", str(threads),
               "--concurrency", "512", "--max-events", str(max_events)]
        if source:
            cmd += ["--source", source]
        if retry:
            cmd.append("--retry")
        if reconnect_urls:
            cmd += ["--reconnect-urls", ",".join(reconnect_urls),
                    "--reconnect-delay-max", str(RECONNECT_DELAY_MAX_S)]
        self.count = count
        self.err = open(log_path, "a")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        self.replies = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.opened = None

    def _read(self):
        for rec in drive.json_objects(self.proc.stdout):
            if "phase" in rec:
                self.replies.put(rec)
        self.replies.put(None)

    def _reply(self, phase, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                rec = self.replies.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError("slideshow-load listen did not answer (%s)" % phase)
            if rec is None:
                raise RuntimeError("slideshow-load listen ended (status %s)" % self.proc.wait())
            if rec["phase"] == phase:
                return rec

    def wait_opened(self, timeout=900):
        if self.opened is None:
            self.opened = self._reply("opened", timeout)
        return self.opened

    def ask(self, command, phase, timeout=60):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self._reply(phase, timeout)

    def report(self):
        return self.ask("report", "report")

    def events(self, first, end):
        """{seq: (received, last frame ms after the publish, publish ns)} for events
        first..end-1 that some session received."""
        rec = self.ask("events %d %d" % (first, end), "events")
        return {e["seq"]: (e["received"], e["last_ms"], e["publish_ns"])
                for e in rec.get("event", [])}

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


class Fleet:
    """N service instances on the shared servers, each in a directory of its own."""

    def __init__(self, service_bin, servers, work, count, extra_env=None):
        self.instances = []
        for k in range(count):
            path = os.path.join(work, "instance-%d" % k)
            os.makedirs(path, exist_ok=True)
            svc = drive.Service(service_bin, servers, path, drive.free_port())
            svc.extra_env = dict(extra_env or {})
            self.instances.append(svc)

    def start(self):
        for svc in self.instances:
            svc.start()
        return [svc.pid() for svc in self.instances]

    def stop(self):
        for svc in self.instances:
            svc.stop()

    def url(self, k):
        return "ws://127.0.0.1:%d/slideshow/connect" % self.instances[k].port

    def kill(self, k):
        svc = self.instances[k]
        os.kill(svc.pid(), signal.SIGKILL)
        svc.proc.wait()
        svc.proc = None


def write_tokens(path, tokens, foodbank_of):
    with open(path, "w") as f:
        for i, t in enumerate(tokens):
            f.write("%s %d\n" % (t, foodbank_of(i)))


def publish(load_bin, redis, tokens_path, first_seq, rate, seconds):
    """Publishes with slideshow-load publish; returns its report."""
    return drive.run_load(load_bin, "publish", [
        "--tokens", tokens_path, "--redis", redis, "--first-seq", first_seq,
        "--events-per-second", rate, "--duration", seconds, "--drain", 10],
        seconds + 120)["published"]


def quantile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def wait_for(predicate, timeout, step=0.1):
    """Polls until predicate() holds; the time it took, or None."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if predicate():
            return time.monotonic() - start
        time.sleep(step)
    return None


def log_lines(svc, least="WARN"):
    """The service's records at `least` or above, message by count."""
    order = ["DEBUG", "INFO", "WARN", "ERROR", "FATAL"]
    counts = {}
    for rec in svc.records():
        level = str(rec.get("level", "")).upper()
        if level in order and order.index(level) >= order.index(least):
            msg = rec.get("msg", "")
            counts[msg] = counts.get(msg, 0) + 1
    return counts


def run(o, table, servers, work, bins, scenarios):
    """Runs the fleet scenarios; fills `table`, returns the reports."""
    service_bin, load_bin = bins["service"], bins["load"]
    n = o.instances
    per = o.sessions
    per_death = max(1, per * 15 // 19)
    herd_cap = max(10, per // 2)
    herd_each = herd_cap * 5 // 4
    ceiling_per = min(per, 200 if o.quick else 5000)
    redis = servers.redis["redisAddr"]
    reports = {}

    note("seeding %d display clients" % (n * per + n * ceiling_per))
    rows, paths, ceiling_paths = [], [], []
    for k in range(n):
        rows += [(t, FLEET_FOODBANK) for t in fleet_tokens(k, per)]
        paths.append(os.path.join(work, "fleet-%d.txt" % k))
        write_tokens(paths[-1], fleet_tokens(k, per), lambda i: FLEET_FOODBANK)
        # Display i of every instance is in the same small food bank: each bank spans the fleet.
        bank = lambda i: CEILING_BASE + i % CEILING_BANKS  # noqa: E731
        rows += [(t, bank(i)) for i, t in enumerate(ceiling_tokens(k, ceiling_per))]
        ceiling_paths.append(os.path.join(work, "ceiling-%d.txt" % k))
        write_tokens(ceiling_paths[-1], ceiling_tokens(k, ceiling_per), bank)
    servers.insert_clients(rows)
    fleet_bank_path = os.path.join(work, "fleet-bank.txt")
    write_tokens(fleet_bank_path, ["-"], lambda i: FLEET_FOODBANK)
    ceiling_banks_path = os.path.join(work, "ceiling-banks.txt")
    write_tokens(ceiling_banks_path, ["-"] * min(CEILING_BANKS, ceiling_per),
                 lambda i: CEILING_BASE + i)
    seq = [0]  # events are numbered across the run, so that no two share a number

    def next_seqs(count):
        first = seq[0]
        seq[0] += count
        return first

    @contextlib.contextmanager
    def running_fleet(scenario, extra_env=None):
        """A fresh fleet with its list of load processes; on the way out the load processes
        and the instances are stopped, and a scenario that ran to its end fails if an instance
        it did not kill itself has ended."""
        fleet = Fleet(service_bin, servers, work, n, extra_env)
        listeners = []
        try:
            pids = fleet.start()
            yield fleet, pids, listeners
            for k, svc in enumerate(fleet.instances):
                if svc.proc is not None and svc.proc.poll() is not None:
                    raise RuntimeError("instance %d ended during fleet %s" % (k, scenario))
        finally:
            for li in listeners:
                li.stop()
            fleet.stop()

    def listeners_for(fleet, pids, token_paths, count, reconnect=False):
        out = []
        for k in range(n):
            others = [fleet.url(j) for j in range(n) if j != k] if reconnect else ()
            out.append(Listener(load_bin, fleet.url(k), token_paths[k], count, pids[k], others,
                                max_events=1000000 if "ceiling" in scenarios else 100000,
                                log_path=os.path.join(work, "load-%d.log" % k),
                                source=next_source(), retry=True))
        for li in out:
            li.wait_opened()
        # Displays whose first attempt failed try again, as displays do.
        wait_for(lambda: all(r["sessions_open"] == count and r["reconnecting"] == 0
                             for r in [li.report() for li in out]), 300, 0.5)
        return out

    def first_attempts(listeners):
        """What the first attempts that failed ran into, and the sessions open now."""
        kinds = ("failed_timeout", "failed_connect", "failed_handshake", "refused_503",
                 "refused_500", "refused_other")
        reports = [li.report() for li in listeners]
        failed = {k: sum(li.wait_opened()[k] for li in listeners) for k in kinds}
        later = {k: sum(r[k] for r in reports) - failed[k] for k in kinds}
        detail = ", ".join("%s %d" % (k, v) for k, v in failed.items() if v) or "none"
        retries = ", ".join("%s %d" % (k, v) for k, v in later.items() if v) or "none"
        return (sum(failed.values()), "%s; retries that failed: %s" % (detail, retries),
                [r["sessions_open"] for r in reports])

    def fan_out(listeners, first, end, expected_each):
        """Per listener: (missed, last-frame ms of each event); duplicates from the reports."""
        out = []
        for li, expected in zip(listeners, expected_each):
            got = li.events(first, end)
            missed = sum(max(0, expected - got.get(s, (0,))[0]) for s in range(first, end))
            out.append((missed, [got[s][1] for s in range(first, end) if s in got]))
        return out

    for scenario in scenarios:
        servers.sql("UPDATE SlideShowClients SET Online = 0;")
        if scenario in ("hold", "broadcast"):
            with running_fleet(scenario) as (fleet, pids, listeners):
                rss0 = [drive.rss_kib(p) for p in pids]
                sock0, slab0 = sockstat(), slab_kib()
                started = time.monotonic()
                listeners += listeners_for(fleet, pids, paths, per)
                open_s = time.monotonic() - started
                failed, detail, opened = first_attempts(listeners)
                total = sum(opened)
                table.add("fleet " + scenario, "first attempts that failed (what they ran into)",
                          "%d of %d (%s)" % (failed, n * per, detail))
                table.check("fleet " + scenario, "instances x sessions open after the displays' "
                            "retries, time to open them", "%d x %s = %d in %.1f s" % (
                                n, "/".join(map(str, opened)), total, open_s),
                            "%d" % (n * per), total == n * per)
                if scenario == "hold":
                    # Settle past the first pings, then measure CPU over pings alone.
                    time.sleep(2 if o.quick else 15)
                    cpu0 = [cpu_seconds(p) for p in pids]
                    window = 3 if o.quick else 60
                    time.sleep(window)
                    cpu1 = [cpu_seconds(p) for p in pids]
                    rss1 = [drive.rss_kib(p) for p in pids]
                    sock1, slab1 = sockstat(), slab_kib()
                    per_session = [(b - a) * 1024.0 / max(1, c)
                                   for a, b, c in zip(rss0, rss1, opened)]
                    table.add("fleet hold", "RSS growth per idle session, per instance (bytes)",
                              " / ".join(fmt(v, 0) for v in per_session), "<= 3072",
                              verdict(max(per_session) <= 3072))
                    table.add("fleet hold", "RSS of every instance together (MB), per session "
                              "(bytes)", "%s, %s" % (fmt(sum(rss1) / 1024.0),
                                                     fmt(sum(rss1) * 1024.0 / max(1, total), 0)))
                    sockets = sock1[0] - sock0[0]
                    table.add("fleet hold", "kernel: TCP sockets (both ends), buffer memory and "
                              "slab growth per connection (bytes)", "%d, %s, %s" % (
                                  sockets, fmt((sock1[1] - sock0[1]) / max(1, total), 0),
                                  fmt((slab1 - slab0) * 1024.0 / max(1, total), 0)))
                    cpu = sum(b - a for a, b in zip(cpu0, cpu1))
                    table.add("fleet hold", "CPU at rest, every instance together (% of a core); "
                              "per session per second (us)", "%s; %s" % (
                                  fmt(100.0 * cpu / window), fmt(cpu * 1e6 / window / total, 2)))
                    reports["hold"] = {"opened": opened, "rss_kib_before": rss0,
                                       "rss_kib_after": rss1, "cpu_seconds": cpu,
                                       "window_seconds": window, "sockstat": [sock0, sock1],
                                       "slab_kib": [slab0, slab1]}
                else:
                    events = 5 if o.quick else 20
                    time.sleep(1 if o.quick else 5)
                    first = next_seqs(events)
                    # One event every 2 s: each has the fleet to itself.
                    publish(load_bin, redis, fleet_bank_path, first, 0.5, events * 2)
                    time.sleep(2)
                    result = fan_out(listeners, first, first + events, opened)
                    lasts = [max(v) for v in zip(*[r[1] for r in result])] if all(
                        len(r[1]) == events for r in result) else []
                    for k, (missed, per_event) in enumerate(result):
                        table.add("fleet broadcast", "instance %d: publish to last frame p50 / "
                                  "p99 (ms)" % k, "%s / %s" % (fmt(quantile(per_event, 0.5)),
                                                             fmt(quantile(per_event, 0.99))))
                    table.add("fleet broadcast", "every display (%d): publish to last frame p50 / "
                              "p99 / max (ms)" % total, "%s / %s / %s" % (
                                  fmt(quantile(lasts, 0.5)), fmt(quantile(lasts, 0.99)),
                                  fmt(quantile(lasts, 1.0))), "p99 <= 150",
                              verdict(bool(lasts) and quantile(lasts, 0.99) <= 150))
                    missed = sum(r[0] for r in result)
                    dups = sum(li.report()["duplicates"] for li in listeners)
                    table.check("fleet broadcast", "missed frames (%d events)" % events,
                                str(missed), "0", missed == 0)
                    table.check("fleet broadcast", "duplicate frames", str(dups), "0", dups == 0)
                    reports["broadcast"] = {"opened": opened, "last_frame_ms": lasts,
                                            "per_instance": [r[1] for r in result],
                                            "missed": missed}
        elif scenario == "death":
            # A short presence period, so that the dead instance's record is taken over
            # within the run.
            with running_fleet(scenario, {"PRESENCE_SYNC_SECONDS": str(DEATH_PRESENCE_SECONDS)}) \
                    as (fleet, pids, listeners):
                listeners += listeners_for(fleet, pids, paths, per_death, reconnect=True)
                total = sum(li.report()["sessions_open"] for li in listeners)
                table.check("fleet death", "sessions open before the kill", "%d of %d" % (
                    total, n * per_death), "all", total == n * per_death)
                online = wait_for(lambda: servers.online_count() >= total, 60, 0.5)
                table.check("fleet death", "marked online before the kill", "all" if online is
                            not None else str(servers.online_count()), "all", online is not None)
                time.sleep(1 if o.quick else 5)
                victim = n - 1
                # Events throughout: the survivors' displays must get every one.
                # As often as the whole fleet is reached without falling behind: an event to
                # 95,000 displays keeps this host's two cores busy for over a second.
                rate, seconds = (4, 8) if o.quick else (0.5, 40)
                count = int(rate * seconds)
                first = next_seqs(count)
                publisher = threading.Thread(target=publish, args=(
                    load_bin, redis, fleet_bank_path, first, rate, seconds))
                publisher.start()
                time.sleep(1)
                killed_ns = time.monotonic_ns()  # the clock that stamps the events
                fleet.kill(victim)
                moved = listeners[victim]

                def all_back():
                    r = moved.report()
                    return r["sessions_open"] == per_death and r["reconnecting"] == 0

                back = wait_for(all_back, 60, 0.05)
                r = moved.report()
                # Until the survivors have taken over the dead instance's record, and a period
                # more: the lowest count of displays marked online at any moment. A takeover
                # before a display is back marks it offline, truly, until it is.
                lowest = [servers.online_count()]

                def taken_over():
                    lowest[0] = min(lowest[0], servers.online_count())
                    return presence_instances(redis) <= victim

                takeover = wait_for(taken_over, 30 * DEATH_PRESENCE_SECONDS, 0.1)
                settle_until = time.monotonic() + 2 * DEATH_PRESENCE_SECONDS + 1
                while time.monotonic() < settle_until:
                    lowest[0] = min(lowest[0], servers.online_count())
                    time.sleep(0.1)
                publisher.join()
                time.sleep(2)
                end = first + count
                reached = moved.events(first, end)
                # The first event after the kill from which on every moved display got each one.
                short = [s for s in range(first, end) if reached.get(s, (0,))[0] < per_death]
                reach_s = None
                if short and short[-1] + 1 < end:
                    reach_s = (reached[short[-1] + 1][2] - killed_ns) / 1e9
                survivors = fan_out(listeners[:victim], first, end, [per_death] * victim)
                lost = sum(m for m, _ in survivors)
                drops = sum(li.report()["closed_by_server_drop"] +
                            li.report()["closed_by_server_frame"] for li in listeners[:victim])
                table.add("fleet death", "displays moved; reconnect (drop to upgrade, incl. a "
                          "random delay up to %.0f s) p50 / p99 / max (ms)" % RECONNECT_DELAY_MAX_S,
                          "%d; %s / %s / %s" % (r["reconnected"], fmt(r["reconnect_p50_ms"]),
                                                fmt(r["reconnect_p99_ms"]),
                                                fmt(r["reconnect_max_ms"])))
                table.check("fleet death", "every moved display connected again (s after the "
                            "kill)", fmt(back, 2) if back is not None else "no", "all",
                            back is not None, "%d open, %d reconnecting" % (
                                r["sessions_open"], r["reconnecting"]))
                table.check("fleet death", "dead instance's record taken over (s after the kill)",
                            fmt(takeover, 1) if takeover is not None else "no", "yes",
                            takeover is not None)
                table.add("fleet death", "displays marked online, lowest count from the kill "
                          "to two periods after the takeover", "%d of %d" % (lowest[0], total))
                online = servers.online_count()
                table.check("fleet death", "displays marked online then", "%d of %d" % (
                    online, total), "all", online == total)
                table.check("fleet death", "moved displays reached by every event from (s after "
                            "the kill)", fmt(reach_s, 2) if reach_s is not None else "never",
                            "all", reach_s is not None)
                table.check("fleet death", "survivors' displays: frames missed / sessions lost",
                            "%d / %d" % (lost, drops), "0 / 0", lost == 0 and drops == 0)
                reports["death"] = {"per_instance": per_death, "reconnect": r,
                                    "back_s": back, "takeover_s": takeover,
                                    "lowest_online": lowest[0], "online_after": online,
                                    "reached_s": reach_s,
                                    "survivors_missed": lost}
        elif scenario == "ceiling":
            with running_fleet(scenario) as (fleet, pids, listeners):
                listeners += listeners_for(fleet, pids, ceiling_paths, ceiling_per)
                if sum(li.report()["sessions_open"] for li in listeners) != n * ceiling_per:
                    raise RuntimeError("the ceiling's sessions did not all open")
                banks = min(CEILING_BANKS, ceiling_per)
                # Each bank has the same number of displays on every instance.
                each = [ceiling_per // banks + (1 if b < ceiling_per % banks else 0)
                        for b in range(banks)]
                time.sleep(1 if o.quick else 5)
                rates = CEILING_RATES[:2] if o.quick else CEILING_RATES
                step_s = 3 if o.quick else CEILING_STEP_SECONDS
                kept, rows_out = None, []
                for rate in rates:
                    cpu0 = [cpu_seconds(p) for p in pids]
                    first = next_seqs(rate * step_s + 16)
                    pub = publish(load_bin, redis, ceiling_banks_path, first, rate, step_s)
                    cpu1 = [cpu_seconds(p) for p in pids]
                    time.sleep(CEILING_LATE_MS / 1000.0 + 1)
                    end = first + pub["events_published"]
                    behind = []
                    for k, li in enumerate(listeners):
                        got = li.events(first, end)
                        missing = sum(max(0, each[(s - first) % banks] - got.get(s, (0,))[0])
                                      for s in range(first, end))
                        lasts = [v[1] for v in got.values()]
                        p99 = quantile(lasts, 0.99)
                        late = sum(1 for v in lasts if v > CEILING_LATE_MS)
                        behind.append((k, missing, p99, late))
                    ok = all(m == 0 and late == 0 for _, m, _, late in behind)
                    cpu_us = (sum(cpu1) - sum(cpu0)) * 1e6 / max(1, pub["events_published"]) / n
                    rows_out.append({"rate": rate, "achieved": pub["events_per_second"],
                                     "instances": behind, "cpu_us_per_event": cpu_us})
                    table.add("fleet ceiling", "%d events/s (%.0f achieved): frames missed, last "
                              "frame p99 (ms), per instance; CPU per event per instance (us)" % (
                                  rate, pub["events_per_second"]),
                              "; ".join("%d, %s" % (m, fmt(p, 0)) for _, m, p, _ in behind) +
                              "; " + fmt(cpu_us, 1), "", verdict(ok))
                    if not ok:
                        break
                    kept = rate
                table.add("fleet ceiling", "highest rate every instance kept up with (events/s "
                          "over the fleet, every event to each instance)",
                          str(kept) if kept is not None else "none",
                          ">= %d" % rates[-1] if kept == rates[-1] else "")
                over = next((r for r in rates if kept is None or r > kept), None)
                if not o.quick and over is not None:
                    # Held over the ceiling long enough for Redis's output-buffer limit on a
                    # subscriber (8 MB for 60 s by default) to come into play.
                    first = next_seqs(over * OVERLOAD_SECONDS + 16)
                    omem = []
                    sampling = threading.Event()

                    def sample():
                        while not sampling.wait(2):
                            omem.append(subscriber_omem(redis))

                    sampler = threading.Thread(target=sample, daemon=True)
                    sampler.start()
                    pub = publish(load_bin, redis, ceiling_banks_path, first, over,
                                  OVERLOAD_SECONDS)
                    sampling.set()
                    sampler.join()
                    time.sleep(15)
                    end = first + pub["events_published"]
                    missed = []
                    for li in listeners:
                        got = li.events(first, end)
                        missed.append(sum(max(0, each[(s - first) % banks] - got.get(s, (0,))[0])
                                          for s in range(first, end)))
                    table.add("fleet ceiling", "%d events/s for %d s: frames missed per instance; "
                              "largest output buffer Redis held for a subscriber (MB)" % (
                                  over, OVERLOAD_SECONDS), "%s; %s" % (
                                  " / ".join(map(str, missed)),
                                  fmt(max(omem or [0]) / 1e6)))
                    reports["ceiling-overload"] = {"rate": over, "missed": missed,
                                                   "omem": omem}
                said = {}
                for svc in fleet.instances:
                    for msg, count in log_lines(svc).items():
                        said[msg] = said.get(msg, 0) + count
                table.add("fleet ceiling", "what the instances logged at WARN and above",
                          "; ".join("%s (%d)" % (m[:90], c) for m, c in
                                    sorted(said.items(), key=lambda x: -x[1])[:5]) or "nothing")
                reports["ceiling"] = {"steps": rows_out, "kept": kept, "logged": said}
        elif scenario == "herd":
            with running_fleet(scenario, {"MAX_CONNECTIONS": str(herd_cap)}) \
                    as (fleet, pids, listeners):
                rss0 = [drive.rss_kib(p) for p in pids]
                listeners += [Listener(load_bin, fleet.url(k), paths[k], herd_each, pids[k],
                                       source=next_source())
                              for k in range(n)]
                opened = [li.wait_opened() for li in listeners]
                rss1 = [drive.rss_kib(p) for p in pids]
                got_in = [r["sessions_open"] for r in opened]
                refused = [r["refused_503"] for r in opened]
                other = [r["failed"] - r["refused_503"] for r in opened]
                total_in = sum(got_in)
                online = wait_for(lambda: servers.online_count() >= total_in, 30, 0.2)
                table.add("fleet herd", "per instance: cap, displays sent, in, refused 503",
                          " / ".join("%d, %d, %d, %d" % (herd_cap, herd_each, i, r)
                                     for i, r in zip(got_in, refused)))
                table.check("fleet herd", "every display either in or refused with 503",
                            "%d in, %d refused, %d otherwise" % (total_in, sum(refused),
                                                                 sum(other)),
                            "no other outcome", sum(other) == 0 and
                            total_in + sum(refused) == n * herd_each)
                # The cap counts every connection, so an instance may admit a few less.
                table.check("fleet herd", "instances filled to their caps (within 1%)",
                            "/".join(map(str, got_in)), ">= %d each" % (herd_cap * 99 // 100),
                            min(got_in) >= herd_cap * 99 // 100 and max(got_in) <= herd_cap)
                table.add("fleet herd", "503 answered after (ms, p99 / max)", " / ".join(
                    "%s/%s" % (fmt(r["refusal_p99_ms"]), fmt(r["refusal_max_ms"]))
                    for r in opened), "p99 <= 1000", verdict(
                        max(r["refusal_p99_ms"] for r in opened) <= 1000))
                table.check("fleet herd", "the displays that got in marked online",
                            str(servers.online_count()), str(total_in), online is not None)
                table.add("fleet herd", "RSS growth per admitted session (bytes)", " / ".join(
                    fmt((b - a) * 1024.0 / max(1, i), 0) for a, b, i in zip(rss0, rss1, got_in)))
                # More waves at the full instances: every display refused, and the refusals
                # leave nothing behind (no queue, buffer or record grows with them).
                waves = []
                for wave in range(HERD_WAVES):
                    more = [Listener(load_bin, fleet.url(k), paths[k], herd_each, pids[k],
                                     source=next_source())
                            for k in range(n)]
                    try:
                        done = [li.wait_opened() for li in more]
                    finally:
                        for li in more:
                            li.stop()
                    waves.append((sum(r["refused_503"] for r in done),
                                  sum(r["sessions_open"] for r in done),
                                  [drive.rss_kib(p) for p in pids]))
                rss2 = waves[-1][2]
                refused_more = sum(w[0] for w in waves)
                table.check("fleet herd", "%d more waves at full instances: refused 503 / got in"
                            % HERD_WAVES, "%d / %d" % (refused_more, sum(w[1] for w in waves)),
                            "%d / 0" % (HERD_WAVES * n * herd_each),
                            refused_more == HERD_WAVES * n * herd_each)
                grown = [b - a for a, b in zip(rss1, rss2)]
                table.check("fleet herd", "RSS growth over those waves, per instance (KiB)",
                            " / ".join(map(str, grown)), "<= %d" % HERD_WAVE_GROWTH_KIB,
                            max(grown) <= HERD_WAVE_GROWTH_KIB)
                refusedlog = sum(1 for svc in fleet.instances for rec in svc.records()
                                 if rec.get("msg", "").startswith("Failed to hand client"))
                table.check("fleet herd", "hand-offs refused inside the service", str(refusedlog),
                            "0", refusedlog == 0)
                reports["herd"] = {"cap": herd_cap, "each": herd_each, "in": got_in,
                                   "refused": refused, "rss_kib": [rss0, rss1, rss2],
                                   "waves": waves}
    return reports
