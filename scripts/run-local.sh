#!/usr/bin/env bash
# Installs what is missing, builds the service, starts a throwaway Redis and MariaDB on free
# loopback ports with a demo display client, and runs the service in the foreground with
# console-only logging. Ctrl-C stops the service and both servers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -- -j"$(nproc)" slideshow-socket slideshow-display \
  slideshow-relay-publish 2>/dev/null ||
  cmake --build --preset release -- -j"$(nproc)" slideshow-socket

work=$(mktemp -d /tmp/slideshow-local.XXXXXX)
cleanup() {
  scripts/local-redis.sh stop "$work/redis" || true
  scripts/local-mariadb.sh stop "$work/mariadb" >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/local-redis.sh start "$work/redis"
scripts/local-mariadb.sh start "$work/mariadb" >/dev/null
token=$(scripts/local-mariadb.sh seed-demo "$work/mariadb")

# The env files hold plain KEY=VALUE lines (values with parentheses), so read, don't source.
while IFS='=' read -r key value; do
  case "$key" in
    redis* | skipTLS | HALVERIN_*) export "$key=$value" ;;
  esac
done < <(cat "$work/redis/env" "$work/mariadb/env")

export LOG_TO_CONSOLE_ONLY=true
export port="${port:-:8080}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bin=build/release
cat >&2 <<MSG
run-local: Redis at $redisAddr, MariaDB at $HALVERIN_DB_URL, service on ${port}
run-local: demo display token (food bank 1): $token
run-local: connect a display:
  $bin/tools/slideshow-display --url ws://127.0.0.1${port}/slideshow/connect --token $token
run-local: send it an event (from another terminal, same variables):
  redisAddr=$redisAddr skipTLS=true $bin/tools/slideshow-relay-publish --type 2 --client 0 --foodbank 1 --message hello
run-local: health: curl -i http://127.0.0.1${port}/
MSG

$bin/src/slideshow-socket &
service=$!
trap 'kill -TERM $service 2>/dev/null || true' INT TERM
wait $service || true
wait $service 2>/dev/null || true
