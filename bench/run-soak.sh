#!/usr/bin/env bash
# Installs what is missing, builds the release service and the stand-in collector, raises the
# descriptor limit and runs the soak (bench/soak/soak.py; options pass through: --minutes N,
# default 60, or --smoke for a 3-minute run, --json-out FILE). Everything runs on loopback and
# stops by itself; the last line is "soak: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -- slideshow-socket otlp-sink
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export SLIDESHOW_BIN="$PWD/build/release/src/slideshow-socket"
export OTLP_SINK_BIN="$PWD/build/release/tests/support/otlp-sink"
exec /usr/bin/python3 bench/soak/soak.py "$@"
