"""The soak's judgement, as functions of what was recorded: events and the frames the displays
got, the sessions the instances' logs show, the Online column, the resource samples and the
ERROR records. Each returns its figures and a list of problems; no problem is a pass."""

import bisect
import collections
import re
import statistics

DELIVERY_WINDOW = 2.0  # an event is judged over [publish, publish + 2 s]
MIN_JUDGED = 50  # fewer judged deliveries than this proves nothing
_SEQ = re.compile(rb'"body":"soak (\d+)"')


def clip_sessions(sessions, closes):
    """Sessions {cid: [(start, end)]} cut at the first close the harness made on the display
    after the session began: the display is gone from then on, even though the instance's
    "disconnecting" line comes only after the session's teardown (an update and a
    publication later)."""
    out = {}
    for cid, spans in sessions.items():
        times = closes.get(cid, [])
        clipped = []
        for start, end in spans:
            k = bisect.bisect_left(times, start)
            clipped.append((start, min(end, times[k]) if k < len(times) else end))
        out[cid] = clipped
    return out


def _overlaps(a, b, windows):
    return any(a <= w_end and b >= w_start for w_start, w_end in windows)


def judge_delivery(events, displays, frames, sessions, windows):
    """events: traffic.Event list; displays: [(cid, fb)] by display index; frames: {index:
    [(connection, monotonic time, payload)]}; sessions: {cid: [(start, end)]} wall-clock, from
    every instance and clipped; windows: [(start, end)] of the faults.

    Judged: every (event, addressed display) whose display held one session for the whole of
    [publish, publish + 2 s], outside every fault window; it must get exactly one copy. Anywhere:
    no copy twice, none to a display the event was not addressed to, no frame that is not one
    of the events."""
    by_cid = {cid: i for i, (cid, _) in enumerate(displays)}
    by_fb = collections.defaultdict(list)
    for i, (_, fb) in enumerate(displays):
        by_fb[fb].append(i)
    by_seq = {e.seq: e for e in events}

    copies = collections.Counter()
    first_at = {}
    stray = []
    for i, got in frames.items():
        for _, t, payload in got:
            if payload == b"close":  # the service's answer to the display's own close
                continue
            m = _SEQ.search(payload)
            if m is None or int(m[1]) not in by_seq:
                stray.append((i, payload[:120]))
                continue
            key = (i, int(m[1]))
            copies[key] += 1
            first_at.setdefault(key, t)

    def addressed(e):
        return [by_cid[e.cid]] if e.cid else by_fb.get(e.fb, [])

    f = collections.Counter()
    latencies = []
    lost, duplicated = [], []
    targets = {}
    for e in events:
        targets[e.seq] = set(addressed(e))
        if not e.published:
            f["not_published"] += 1
            continue
        f["published"] += 1
        f["published_" + e.kind] += 1
        in_fault = _overlaps(e.wall, e.wall + DELIVERY_WINDOW, windows)
        for i in targets[e.seq]:
            n = copies[(i, e.seq)]
            cid = displays[i][0]
            held = any(s <= e.wall and end >= e.wall + DELIVERY_WINDOW
                       for s, end in sessions.get(cid, []))
            judged = held and not in_fault
            f["addressed"] += 1
            if n >= 2:
                duplicated.append((e.seq, cid, n))
            if judged:
                f["judged"] += 1
                if n == 1:
                    f["delivered"] += 1
                    latencies.append((first_at[(i, e.seq)] - e.mono, e))
                elif n == 0:
                    lost.append((e.seq, cid, e.kind, e.wall))
            elif n == 0:
                f["missed_unjudged"] += 1  # in a fault, or the display was between sessions
            else:
                f["delivered_unjudged"] += 1
    misdelivered = [(seq, displays[i][0]) for (i, seq), n in copies.items()
                    if i not in targets.get(seq, ())]

    f["lost"] = len(lost)
    f["duplicated"] = len(duplicated)
    f["misdelivered"] = len(misdelivered)
    f["stray_frames"] = len(stray)
    if latencies:
        latencies.sort(key=lambda le: le[0])
        ms = [round(1000 * le[0], 1) for le in latencies]
        f["latency_ms"] = {"p50": ms[len(ms) // 2],
                           "p99": ms[min(len(ms) - 1, int(len(ms) * 0.99))], "max": ms[-1]}
        # The slowest events (the publish's wall time), to find what held them up.
        slowest = {}
        for lat, e in reversed(latencies):
            slowest.setdefault(e.seq, {"seq": e.seq, "kind": e.kind, "wall": round(e.wall, 3),
                                       "latency_ms": round(1000 * lat, 1)})
            if len(slowest) == 3:
                break
        f["slowest"] = list(slowest.values())
    problems = []
    if f["judged"] < MIN_JUDGED:
        problems.append(f"only {f['judged']} deliveries could be judged (at least {MIN_JUDGED})")
    for seq, cid, kind, wall in lost[:10]:
        problems.append(f"event {seq} ({kind}) to client {cid} not delivered; its sessions: "
                        f"{_spans(sessions.get(cid, []), wall)}")
    for seq, cid, n in duplicated[:10]:
        problems.append(f"event {seq} delivered {n} times to client {cid}")
    for seq, cid in misdelivered[:10]:
        problems.append(f"event {seq} delivered to client {cid}, which it was not addressed to")
    for i, payload in stray[:10]:
        problems.append(f"display {i} got a frame that is no event: {payload!r}")
    return dict(f), problems


def _spans(spans, around):
    near = [(round(s - around, 2), round(e - around, 2)) for s, e in sorted(spans)
            if e >= around - 60 and s <= around + 60]
    return f"{near} s from the publish" if near else "none near it"


def judge_presence(online, held):
    """online: {cid: Online} of every soak row; held: cids with an open session. Both ways."""
    false_online = sorted(cid for cid, v in online.items() if v and cid not in held)
    false_offline = sorted(cid for cid, v in online.items() if not v and cid in held)
    unknown = sorted(held - set(online))
    figures = {"rows": len(online), "online": sum(1 for v in online.values() if v),
               "sessions": len(held), "online_without_session": len(false_online),
               "session_but_offline": len(false_offline)}
    problems = []
    if false_online:
        problems.append(f"{len(false_online)} rows Online=1 without a session: {false_online[:10]}")
    if false_offline:
        problems.append(f"{len(false_offline)} rows Online=0 with a session: {false_offline[:10]}")
    if unknown:
        problems.append(f"sessions of clients that are not soak rows: {unknown[:10]}")
    if not held:
        problems.append("no session open at all")
    return figures, problems


def _slope_per_hour(points):
    """Least-squares slope of (time s, value) in value per hour; None under 3 points."""
    if len(points) < 3:
        return None
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return None
    return 3600 * sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


# The absolute slack over 1 % of the warmed-up figure before growth fails the run.
# RSS, 4 MB: the sessions an instance holds move by a few dozen between samples as displays
# come and go (about 9 KB each with their request), the log and span export queues fill while
# the collector is away (up to 2,048 records each) and glibc keeps a freed page or two per
# thread arena; none of that is growth that accumulates.
# Descriptors, 48: each session is one, and a sample can fall while a few dozen displays are
# between sessions; the two database pools open up to 30 connections on demand and close them
# once they are 180 s old; Redis takes 2 or 3.
RSS_SLACK_MB = 4.0
FDS_SLACK = 48


def judge_resources(samples, run_start, run_end, judge):
    """samples: [(time, instance name, incarnation label, rss kB, fds)]. Per instance, over its
    last process: the first sample, the warmed-up figure (mean of the samples in the tenth of
    the run after the warm-up), the mean of the last quarter, the end, and the slopes after the
    warm-up. The warm-up ends at 20 % of the run, or a tenth of the run after the process
    started when it was started later (a restart). judge: fail on growth (hour runs)."""
    run = run_end - run_start
    per = collections.defaultdict(list)
    for t, name, label, rss, fds in samples:
        per[name].append((t, label, rss / 1024.0, fds))
    figures, problems = {}, []
    for name, rows in sorted(per.items()):
        label = rows[-1][1]
        rows = [r for r in rows if r[1] == label]
        started = rows[0][0]
        warm = max(run_start + 0.2 * run, started + 0.1 * run)
        after = [r for r in rows if warm <= r[0] <= run_end]
        warmed = [r for r in after if r[0] <= warm + 0.1 * run] or after[:1]
        last_q = [r for r in after if r[0] >= run_end - 0.25 * run]
        fig = {"process": label, "samples": len(rows), "judged_samples": len(after),
               "start": {"rss_mb": round(rows[0][2], 1), "fds": rows[0][3]},
               "end": {"rss_mb": round(rows[-1][2], 1), "fds": rows[-1][3]}}
        if warmed and last_q:
            w_rss, w_fds = statistics.fmean(r[2] for r in warmed), statistics.fmean(r[3] for r in warmed)
            q_rss, q_fds = statistics.fmean(r[2] for r in last_q), statistics.fmean(r[3] for r in last_q)
            rss_slope = _slope_per_hour([(r[0], r[2]) for r in after])
            fds_slope = _slope_per_hour([(r[0], r[3]) for r in after])
            fig.update({
                "warmed": {"rss_mb": round(w_rss, 1), "fds": round(w_fds, 1)},
                "last_quarter": {"rss_mb": round(q_rss, 1), "fds": round(q_fds, 1)},
                "rss_mb_per_hour": None if rss_slope is None else round(rss_slope, 2),
                "fds_per_hour": None if fds_slope is None else round(fds_slope, 1),
                "rss_limit_mb": round(w_rss * 1.01 + RSS_SLACK_MB, 1),
                "fds_limit": round(w_fds * 1.01 + FDS_SLACK, 1),
            })
            if judge and q_rss > fig["rss_limit_mb"]:
                problems.append(f"instance {name}: RSS of the last quarter {q_rss:.1f} MB over "
                                f"{fig['rss_limit_mb']} MB (warmed {w_rss:.1f} MB, "
                                f"{fig['rss_mb_per_hour']} MB/hour)")
            if judge and q_fds > fig["fds_limit"]:
                problems.append(f"instance {name}: descriptors of the last quarter {q_fds:.0f} over "
                                f"{fig['fds_limit']} (warmed {w_fds:.0f}, "
                                f"{fig['fds_per_hour']}/hour)")
        elif judge:
            problems.append(f"instance {name}: too few samples after the warm-up to judge")
        figures[name] = fig
    if judge and not per:
        problems.append("no resource samples")
    return figures, problems


def judge_errors(errors, faults, explains, grace):
    """errors: [(time, process label, record)] of every ERROR record; faults: faults.Fault list;
    explains(kind, record): the expected message that explains it, or None. An ERROR is
    explained by a fault whose [start, end + grace] holds it and whose kind is expected to log
    that message."""
    explained = collections.Counter()
    unexplained = []
    for t, label, rec in errors:
        why = next((f"{f.kind}: {explains(f.kind, rec)}" for f in faults
                    if f.start <= t <= f.end + grace and explains(f.kind, rec)), None)
        if why is None:
            unexplained.append((t, label, rec))
        else:
            explained[why] += 1
    figures = {"errors": len(errors), "explained": dict(explained),
               "unexplained": len(unexplained)}
    problems = [f"{label} at {t:.3f}: {_short(rec)}" for t, label, rec in unexplained[:15]]
    if len(unexplained) > 15:
        problems.append(f"... and {len(unexplained) - 15} more")
    return figures, problems


def _short(rec):
    keep = {k: v for k, v in rec.items() if k not in ("time", "level")}
    text = str(keep)
    return text if len(text) <= 300 else text[:300] + "..."


def judge_faults(faults, planned, error):
    figures = [{"kind": f.kind, "ok": f.ok} for f in faults]
    problems = [f"fault {f.kind}: {f.detail}" for f in faults if not f.ok]
    if error:
        problems.append(f"the fault thread stopped: {error}")
    if len(faults) < planned:
        problems.append(f"{len(faults)} of {planned} planned faults were injected")
    return figures, problems
