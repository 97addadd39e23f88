"""Shared fixtures: run the built service as a child process and read its JSON log lines."""

import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time

import pytest

BIN = os.environ.get("SLIDESHOW_BIN", "")


class Service:
    """The service binary running in its own working directory, stdout parsed line by line."""

    def __init__(self, env=None, cwd=None, dotenv=None):
        if not BIN or not os.path.exists(BIN):
            pytest.fail("SLIDESHOW_BIN does not name the built binary")
        self.cwd = cwd or tempfile.mkdtemp(prefix="slideshow-e2e-")
        if dotenv is not None:
            with open(os.path.join(self.cwd, ".env"), "w") as f:
                f.write(dotenv)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
        full_env.update({"LOG_TO_CONSOLE_ONLY": "true"})
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        self.proc = subprocess.Popen(
            [BIN], cwd=self.cwd, env=full_env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # every stdout line, raw
        self._q = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._q), daemon=True).start()
        threading.Thread(target=self._drain_err, daemon=True).start()

    def _pump(self, stream, q):
        for raw in stream:
            q.put(raw.decode("utf-8", "replace").rstrip("\n"))
        q.put(None)

    def _drain_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def records(self):
        return [json.loads(line) for line in self.lines]

    def wait_for(self, predicate, timeout=15.0):
        """Returns the first record (new or already seen) that satisfies predicate."""
        for line in self.lines:
            rec = json.loads(line)
            if predicate(rec):
                return rec
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching record within {timeout}s; got {self.lines}")
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"service ended before a matching record; got {self.lines}")
            self.lines.append(line)
            rec = json.loads(line)
            if predicate(rec):
                return rec

    def wait_msg(self, msg, timeout=15.0):
        return self.wait_for(lambda r: r.get("msg") == msg, timeout)

    def wait_signals_caught(self, timeout=15.0):
        """Waits until the process handles SIGINT and SIGTERM itself (from /proc)."""
        want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("SigCgt:") and int(line.split()[1], 16) & want == want:
                            return
            except FileNotFoundError:
                break
            time.sleep(0.01)
        raise AssertionError("the service never took over SIGINT and SIGTERM")

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        self.wait_signals_caught()
        self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=20.0):
        code = self.proc.wait(timeout=timeout)
        while True:  # collect the rest of stdout
            try:
                line = self._q.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def start_service():
    started = []

    def start(**kwargs):
        svc = Service(**kwargs)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.kill()
