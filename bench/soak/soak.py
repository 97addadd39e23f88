#!/usr/bin/python3
"""A soak of the service: two instances behind HAProxy (deploy/haproxy.cfg) on one Redis and one
MariaDB, with the collector, Redis and the main database pool behind fault-injecting proxies;
displays that reconnect as real screens do, switched off and on all the time, some reporting
download progress; events published at steady rates; faults on a schedule. At the end an oracle
judges delivery, the Online column, memory and descriptors, and the ERROR records, and prints a
report whose last line is "soak: N passed, M failed" (exit status 1 when M > 0).

    bench/run-soak.sh [--minutes N]     an hour by default, the release build
    soak.py --smoke                     3 minutes, 200 displays (tests/e2e/test_soak_smoke.py)

Everything runs on 127.0.0.1 on ports chosen at run time, in a temporary directory; every part
is stopped at the end, also when the run fails or is interrupted (SIGINT, SIGTERM)."""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

import faults
import oracle
import rig
import traffic

LARGE_FB = 9901
SAMPLE_EVERY = 10.0  # seconds between two RSS and descriptor samples


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=float, default=60.0, help="length of the run (default 60)")
    p.add_argument("--smoke", action="store_true",
                   help="3 minutes, 200 displays, every fault once; memory is reported, not judged")
    p.add_argument("--displays", type=int, help="displays (default 1,800; 200 with --smoke)")
    p.add_argument("--period", type=int,
                   help="PRESENCE_SYNC_SECONDS of the instances (default 5; 2 with --smoke)")
    p.add_argument("--bin", help="the service binary (default SLIDESHOW_BIN, else the release build)")
    p.add_argument("--json-out", help="write the report as JSON to this file")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    p.add_argument("--keep", action="store_true", help="keep the working directory")
    args = p.parse_args(argv)
    if args.smoke:
        args.minutes = 3.0
    # fleet.HAProxy runs the shipped file with maxconn 2000: 1,800 displays leave room for the
    # ones that reconnect while their old connection is still being closed.
    args.displays = args.displays or (200 if args.smoke else 1800)
    args.period = args.period or (2 if args.smoke else 5)
    args.seed = args.seed if args.seed is not None else int(time.time())
    return args


def binaries(args):
    build = os.path.join(rig.SOURCE_DIR, "build", "release")
    service = args.bin or os.environ.get("SLIDESHOW_BIN") or os.path.join(
        build, "src", "slideshow-socket")
    sink = os.environ.get("OTLP_SINK_BIN") or os.path.join(
        build, "tests", "support", "otlp-sink")
    for path in (service, sink):
        if not os.access(path, os.X_OK):
            sys.exit(f"soak: {path} is not built (cmake --build --preset release -- "
                     f"slideshow-socket otlp-sink)")
    return service, sink


def plan_fleet(n, smoke):
    """{food bank: displays}: one large food bank with half the displays, the rest in small
    ones of about 25 (smoke) or 100."""
    size = 25 if smoke else 100
    large = n // 2
    small = max(1, (n - large) // size)
    out = {LARGE_FB: large}
    for k in range(small):
        out[LARGE_FB + 1 + k] = (n - large) // small + (1 if k < (n - large) % small else 0)
    return out


def rates(smoke):
    if smoke:
        return traffic.Rates(client_events=5, foodbank_events=1, large_every=10,
                             churn_per_minute=0.2, progress_share=0.2, progress_every=10)
    return traffic.Rates(client_events=10, foodbank_events=2, large_every=30,
                         churn_per_minute=0.1, progress_share=0.1, progress_every=10)


class Sampler:
    """RSS (VmRSS) and open descriptors of every live instance process every 10 s."""

    def __init__(self, the_rig):
        self.rig = the_rig
        self.samples = []  # (time, name, process label, rss kB, fds)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="sampler")

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=15)

    def _run(self):
        while True:
            for inc in self.rig.live():
                sample = _proc_sample(inc.pid)
                if sample is not None:
                    self.samples.append((time.time(), inc.name, inc.label) + sample)
            self.rig.exports()  # keeps the collector's list short
            if self._stop.wait(SAMPLE_EVERY):
                return


def _proc_sample(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration, ValueError):
        return None  # the process is gone


def wait_quiet_presence(the_rig, foodbanks, not_before):
    """The Online column and the open sessions, read once both have settled: after
    `not_before`, and with the same sessions before and after the table is read."""
    time.sleep(max(0.0, not_before - time.time()))
    for _ in range(5):
        held = the_rig.held()
        online = the_rig.online(foodbanks)
        if the_rig.held() == held:
            return online, held
        time.sleep(the_rig.period)
    return online, held


def run(args, the_rig, report, log):
    fleet_plan = plan_fleet(args.displays, args.smoke)
    the_rig.start_servers()
    the_rig.start_instances()
    the_rig.start_haproxy()

    rows = []
    for fb, n in fleet_plan.items():
        names = [f"soak-{fb}-{k}" for k in range(n)]
        rows += [(cid, token, fb) for cid, token in the_rig.db.add_clients(names, fb)]
    displays = [(cid, fb) for cid, _, fb in rows]
    log(f"{len(rows)} displays in {len(fleet_plan)} food banks; opening them through HAProxy")
    the_rig.start_screens([token for _, token, _ in rows])
    rig.support.wait_until(lambda: len(the_rig.held()) == len(rows), timeout=60, interval=0.5,
                           what="every display registered on an instance")
    report["displays"] = len(rows)
    report["food_banks"] = {str(fb): n for fb, n in fleet_plan.items()}

    run_s = args.minutes * 60
    plan = faults.schedule(run_s, args.smoke)
    sampler = Sampler(the_rig)
    drive = traffic.Traffic(the_rig, displays, list(fleet_plan), LARGE_FB, rates(args.smoke),
                            args.seed)
    t0, run_start = time.monotonic(), time.time()
    injector = faults.Injector(the_rig, drive, plan, t0, list(fleet_plan),
                               min_gap=5 if args.smoke else 20, log=log)
    log(f"running {args.minutes:g} min with {len(plan)} faults")
    sampler.start()
    drive.start(until=t0 + run_s)
    injector.start()
    try:
        while time.monotonic() < t0 + run_s:
            time.sleep(min(5.0, max(0.0, t0 + run_s - time.monotonic())))
        drive.stop()
        # A fault still running at the end is let finish; its parts are bounded.
        if not injector.join(timeout=180):
            injector.stop()
            injector.join(timeout=60)
        run_end = time.time()
        log("run over; waiting for every display and then the presence periods")

        # Every display back: nothing is left switched off or refused.
        try:
            rig.support.wait_until(lambda: len(the_rig.screens.upgraded()) == len(rows),
                                   timeout=60, interval=0.5, what="every display open")
        except AssertionError:
            pass
        open_at_end = len(the_rig.screens.upgraded())
        last_fault_end = max([f.end for f in injector.faults] + [run_end])
        online, held = wait_quiet_presence(the_rig, list(fleet_plan),
                                           last_fault_end + 4 * args.period)
    finally:
        drive.stop()
        injector.stop()
        sampler.stop()
        drive.close()

    # --- judgement ---
    checks = []

    def check(name, problems):
        checks.append({"name": name, "passed": not problems, "problems": problems})

    sessions = {}
    for inc in the_rig.incarnations:
        for cid, spans in inc.sessions().items():
            sessions.setdefault(cid, []).extend(spans)
    closes = {}
    for t, i in sorted(drive.closes):
        closes.setdefault(displays[i][0], []).append(t)
    clipped = oracle.clip_sessions(sessions, closes)
    windows = [(f.start, f.end) for f in injector.faults]

    delivery, problems = oracle.judge_delivery(drive.events, displays,
                                               the_rig.screens.frames_by_display(), clipped,
                                               windows)
    check("delivery", problems)
    presence, problems = oracle.judge_presence(online, held)
    check("presence", problems)
    fleet_problems = [] if open_at_end == len(rows) else [
        f"{len(rows) - open_at_end} of {len(rows)} displays not connected 60 s after the run: "
        f"{the_rig.screens.summary()}"]
    check("displays reconnected", fleet_problems)
    _, problems = oracle.judge_faults(injector.faults, len(plan), injector.error)
    check("faults injected and recovered", problems)
    errors = [(t, inc.label, rec) for inc in the_rig.incarnations for t, rec in inc.records
              if rec.get("level") == "ERROR"]
    error_figures, problems = oracle.judge_errors(errors, injector.faults, faults.explains,
                                                  faults.ERROR_GRACE)
    check("no unexplained ERROR", problems)
    resources, problems = oracle.judge_resources(sampler.samples, run_start, run_end,
                                                 judge=not args.smoke)
    if not args.smoke:
        check("memory and descriptors flat", problems)

    # What the presence correction changed from each fault's start to the next one's: a
    # takeover where no instance died marks live displays offline.
    corrected = [(t, rec) for inc in the_rig.incarnations for t, rec in inc.records
                 if rec.get("msg") == "Presence corrected"]
    keys = ("marked_online", "marked_offline", "instances_taken_over")
    for k, f in enumerate(injector.faults):
        until = injector.faults[k + 1].start if k + 1 < len(injector.faults) else float("inf")
        f.corrections = {key: sum(int(rec.get(key, 0)) for t, rec in corrected
                                  if f.start <= t < until) for key in keys}

    report.update({
        "run_start": run_start, "run_end": run_end, "seed": args.seed,
        "sessions_opened": sum(1 for inc in the_rig.incarnations for _, rec in inc.records
                               if rig.fleet.CONNECTED.match(str(rec.get("msg", "")))),
        "display_side": the_rig.screens.totals(),
        "churn_closes": len(drive.closes),
        "progress_reports_sent": drive.progress_sent,
        "events": delivery | {"publish_errors": drive.publish_errors},
        "faults": [{
            "kind": f.kind, "params": f.params, "ok": f.ok, "detail": f.detail,
            "start_s": round(f.start - run_start, 1), "healed_s": round(f.healed - run_start, 1),
            "end_s": round(f.end - run_start, 1),
            "online_right_after_end_s": f.online_right_after,
            "online_wrong_at_watch_end": f.online_wrong,
            "presence_corrections": f.corrections} for f in injector.faults],
        "presence_corrections": {key: sum(int(rec.get(key, 0)) for _, rec in corrected)
                                 for key in keys},
        "presence": presence,
        "displays_open_at_end": open_at_end,
        "resources": resources,
        "memory_judged": not args.smoke,
        "errors": error_figures,
        "collector_exports": the_rig.exports(),
        "processes": [{"process": inc.label, "started_s": round(inc.started - run_start, 1),
                       "ended_s": None if inc.ended is None else round(inc.ended - run_start, 1)}
                      for inc in the_rig.incarnations],
        "checks": checks,
    })


def print_report(r, out=sys.stdout):
    def w(line=""):
        print(line, file=out)
    w()
    w(f"soak: {r.get('displays', 0)} displays in {len(r.get('food_banks', {}))} food banks, "
      f"{r['minutes']:g} min, presence period {r['period']} s, seed {r.get('seed')}")
    if "events" in r:
        e, d = r["events"], r["display_side"]
        w(f"sessions opened: {r['sessions_opened']} (display connects {d['connects']}, "
          f"attempts {d['attempts']}, refused {d['refusals']}); churn closes "
          f"{r['churn_closes']}; progress reports {r['progress_reports_sent']}")
        w(f"events: published {e.get('published', 0)} (to one display "
          f"{e.get('published_client', 0)}, to a food bank {e.get('published_foodbank', 0)}, "
          f"to the large food bank {e.get('published_large', 0)}), not published "
          f"{e.get('not_published', 0)}")
        w(f"deliveries: addressed {e.get('addressed', 0)}, judged {e.get('judged', 0)}, "
          f"delivered {e.get('delivered', 0)}, lost {e['lost']}, duplicated {e['duplicated']}, "
          f"misdelivered {e['misdelivered']}, stray frames {e['stray_frames']}; outside the "
          f"judgement (faults, between sessions): missed {e.get('missed_unjudged', 0)}, "
          f"delivered {e.get('delivered_unjudged', 0)}; latency {e.get('latency_ms')}")
        slow = [f"event {x['seq']} ({x['kind']}) at {x['wall'] - r['run_start']:.1f} s: "
                f"{x['latency_ms']} ms" for x in e.get("slowest", [])]
        if slow:
            w(f"slowest deliveries (publish to the display's read): {'; '.join(slow)}")
        w("faults (seconds from the run's start):")
        for f in r["faults"]:
            right = f["online_right_after_end_s"]
            w(f"  {f['kind']:<20} start {f['start_s']:>7.1f}  healed {f['healed_s']:>7.1f}  "
              f"end {f['end_s']:>7.1f}  {'ok' if f['ok'] else 'FAILED ' + f['detail']}; "
              f"Online right {'after ' + format(right, '.1f') + ' s' if right is not None else 'not within the watch'}")
            c = f["presence_corrections"]
            w(f"    {'':<20} presence corrected: {c['marked_online']} rows to 1, "
              f"{c['marked_offline']} to 0, {c['instances_taken_over']} instances taken over")
            if f["online_wrong_at_watch_end"]:
                w(f"    still wrong at the end of the watch: {f['online_wrong_at_watch_end']}")
        p = r["presence"]
        w(f"presence at the end: {p['rows']} rows, {p['online']} online, {p['sessions']} "
          f"sessions; online without session {p['online_without_session']}, session but "
          f"offline {p['session_but_offline']}; corrected over the run "
          f"{r['presence_corrections']}")
        w("resources" + ("" if r["memory_judged"] else " (reported, not judged in a smoke run)")
          + ":")
        for name, x in r["resources"].items():
            warmed = x.get("warmed", {})
            w(f"  {name} ({x['process']}): RSS {x['start']['rss_mb']} / "
              f"{warmed.get('rss_mb')} / {x['end']['rss_mb']} MB (start / warmed / end), "
              f"{x.get('rss_mb_per_hour')} MB/hour; descriptors {x['start']['fds']} / "
              f"{warmed.get('fds')} / {x['end']['fds']}, {x.get('fds_per_hour')}/hour")
        er = r["errors"]
        w(f"ERROR records: {er['errors']}, explained {er['explained']}, unexplained "
          f"{er['unexplained']}")
    for c in r.get("checks", []):
        w(f"{'PASS' if c['passed'] else 'FAIL'} {c['name']}")
        for problem in c["problems"]:
            w(f"    {problem}")
    if r.get("logs"):
        w(f"logs: {r['logs']}")
    passed = sum(1 for c in r.get("checks", []) if c["passed"])
    w(f"soak: {passed} passed, {len(r.get('checks', [])) - passed} failed")


def main(argv):
    args = parse_args(argv)
    service, sink = binaries(args)
    limit = rig.raise_descriptor_limit()
    if limit < 2 * args.displays + 1024:
        sys.exit(f"soak: descriptor limit {limit} is too low for {args.displays} displays")
    workdir = tempfile.mkdtemp(prefix="slideshow-soak-")
    started = time.monotonic()

    def log(msg):
        print(f"[{time.monotonic() - started:7.1f}s] {msg}", flush=True)

    # SIGTERM ends the run as Ctrl-C does: through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    the_rig = rig.Rig(workdir, service, sink, args.period, log)
    report = {"minutes": args.minutes, "period": args.period, "smoke": args.smoke,
              "binary": service, "checks": []}
    try:
        run(args, the_rig, report, log)
    except BaseException as e:  # noqa: BLE001 - the run failed; it is reported as a check
        report["checks"].append({"name": "run completed", "passed": False,
                                 "problems": [f"{type(e).__name__}: {e}"[:2000]]})
        if isinstance(e, KeyboardInterrupt):
            report["checks"][-1]["problems"] = ["interrupted"]
    finally:
        try:
            report["logs"] = the_rig.write_logs()
        except Exception as e:  # noqa: BLE001
            report["logs"] = f"not written: {e!r}"
        stop_errors = the_rig.stop()
        if stop_errors:
            report["checks"].append({"name": "everything stopped", "passed": False,
                                     "problems": stop_errors})
    failed = any(not c["passed"] for c in report["checks"]) or not report["checks"]
    if not failed and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
        report["logs"] = None
    else:
        shutil.rmtree(os.path.join(workdir, "servers"), ignore_errors=True)
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(report, f, indent=1, sort_keys=True, default=str)
    print_report(report)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
