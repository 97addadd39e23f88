"""Process start and stop: the start record, the stop records, the exit status, .env."""

import json
import signal

import pytest


def test_start_record_is_one_json_line_with_keys_in_order(start_service):
    svc = start_service(env={"LOG_LEVEL": "debug"})
    rec = svc.wait_msg("Structured logging initialized")
    line = svc.lines[0]
    assert json.loads(line) == rec
    # Keys in order, "level" twice: the record's own, then the configured minimum.
    keys = [k for k in _keys_in_order(line)]
    assert keys[:4] == ["time", "level", "source", "msg"]
    assert keys[4:] == ["level", "console_only", "otlp_logs_enabled"]
    assert '"level":"INFO"' in line and '"level":"DEBUG"' in line
    assert rec["console_only"] is True and rec["otlp_logs_enabled"] is False
    assert set(rec["source"]) <= {"function", "file", "line"} and rec["source"]["line"] > 0
    svc.stop()


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_signal_stops_with_record_and_status_zero(start_service, sig, name):
    svc = start_service()
    svc.wait_msg("Structured logging initialized")
    assert svc.stop(sig) == 0
    stops = [r for r in svc.records() if r["msg"] == "Shutting down"]
    assert len(stops) == 1
    assert stops[0]["level"] == "INFO" and stops[0]["signal"] == name
    assert "trace_id" not in stops[0]


def test_dotenv_fills_but_never_overrides(start_service):
    # LOG_LEVEL from .env hides the INFO start record; the environment's LOG_TO_CONSOLE_ONLY
    # wins over the file's, so no log file is attempted.
    svc = start_service(env={"LOG_LEVEL": None}, dotenv="LOG_LEVEL=ERROR\nLOG_TO_CONSOLE_ONLY=false\n")
    assert svc.stop() == 0
    assert svc.lines == []


def test_malformed_dotenv_is_ignored(start_service):
    svc = start_service(env={"LOG_LEVEL": None}, dotenv="LOG_LEVEL=ERROR\nthis is not a pair\n")
    rec = svc.wait_msg("Structured logging initialized")
    assert rec["level"] == "INFO"
    assert svc.stop() == 0


def _keys_in_order(line):
    """Top-level keys of a JSON object line, duplicates kept, in order."""
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    return [k for k, _ in pairs]
