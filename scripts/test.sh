#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. Servers the tests need
# (Redis, MariaDB) are started by the tests themselves on free loopback ports and stopped after.
#   scripts/test.sh                 all tests, debug build
#   scripts/test.sh -R json         only tests whose name matches
#   PRESET=asan scripts/test.sh     with AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${PRESET:-debug}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- -j"$(nproc)"

# Tests open many sockets; take the hard limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ctest --preset "$preset" --no-tests=error -j"$(nproc)" "$@"
