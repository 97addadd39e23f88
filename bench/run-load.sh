#!/usr/bin/env bash
# Installs what is missing, builds the release service and the load generator, raises the
# descriptor limit and runs the load scenarios (bench/load/drive.py; options pass through,
# e.g. --quick or --scenarios hold,broadcast). Everything runs on loopback and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -- slideshow-socket slideshow-load slideshow-floor otlp-sink
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec /usr/bin/python3 bench/load/drive.py "$@"
