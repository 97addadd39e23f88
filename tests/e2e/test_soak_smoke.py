"""The soak harness's short run (bench/soak/soak.py --smoke) on the built binary: two instances
behind HAProxy, 200 displays under churn, events at steady rates and every kind of fault once,
judged by the harness's own checks (delivery, the Online column, reconnection, the faults' ends,
ERROR records)."""

import json
import os
import signal
import subprocess

import conftest

SOAK = os.path.join(conftest.SOURCE_DIR, "bench", "soak", "soak.py")
# The smoke takes about 3.5 minutes; CTest stops this file at 600 s.
LIMIT = 500


def test_soak_smoke_passes_every_check(tmp_path):
    out = tmp_path / "soak.json"
    proc = subprocess.Popen(["/usr/bin/python3", SOAK, "--smoke", "--json-out", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        text, _ = proc.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        # SIGTERM lets the harness stop what it started.
        proc.send_signal(signal.SIGTERM)
        text, _ = proc.communicate(timeout=90)
        raise AssertionError(f"the smoke ran over {LIMIT}s:\n{text.decode(errors='replace')}")
    text = text.decode(errors="replace")
    assert proc.returncode == 0, text
    report = json.loads(out.read_text())
    checks = report["checks"]
    assert {c["name"] for c in checks} >= {
        "delivery", "presence", "displays reconnected", "faults injected and recovered",
        "no unexplained ERROR"}, checks
    assert all(c["passed"] for c in checks), checks
    assert report["events"]["judged"] >= 1000, report["events"]
    assert len(report["faults"]) == 6, report["faults"]
    assert text.strip().splitlines()[-1] == f"soak: {len(checks)} passed, 0 failed", text
    print(text)
