#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground with console-only
# logging. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target slideshow-socket -- -j"$(nproc)"

export LOG_TO_CONSOLE_ONLY=true
export port="${port:-:8080}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "run-local: starting slideshow-socket on ${port}" >&2
exec build/release/src/slideshow-socket
