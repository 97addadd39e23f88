#!/usr/bin/env bash
# Installs what is missing, builds the service, starts a throwaway Redis and MariaDB on free
# loopback ports with a demo display client, and runs the service in the foreground with
# console-only logging. Ctrl-C stops the service and both servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build/release

scripts/install-deps.sh
if [ ! -x "$bin/src/slideshow-socket" ]; then
  echo "run-local: no release build yet; building it first (about 10 minutes on 2 cores)" >&2
fi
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
socket=$(sed -n 's/^LOCAL_MARIADB_SOCKET=//p' "$work/mariadb/env" | head -n 1)
clientID=$(mariadb --no-defaults --user=root --socket="$socket" --batch --skip-column-names \
  -e "SELECT id FROM slideshow.SlideShowClients WHERE Token = '$token'")

# The env files hold plain KEY=VALUE lines (values with parentheses), so read, don't source.
while IFS='=' read -r key value; do
  case "$key" in
    redis* | skipTLS | HALVERIN_*) export "$key=$value" ;;
  esac
done < <(cat "$work/redis/env" "$work/mariadb/env")

export LOG_TO_CONSOLE_ONLY=true
export port="${port:-:8080}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

url="ws://127.0.0.1${port}/slideshow/connect"
cat >&2 <<MSG
run-local: Redis at $redisAddr, MariaDB at $HALVERIN_DB_URL, service on ${port}
run-local: demo display: client id $clientID, food bank 1, token $token
run-local: connect a display:
  $bin/tools/slideshow-display --url $url --token $token
run-local: send it an event (from another terminal; --client $clientID instead of --client 0 for it alone):
  redisAddr=$redisAddr skipTLS=true $bin/tools/slideshow-relay-publish --type 2 --client 0 --foodbank 1 --message hello
run-local: report download progress as a display does; it sends {"messageType":5,"body":"{\"progress\":42.5}"}
  and the service publishes it on the relay (watch: redis-cli -h ${redisAddr%:*} -p ${redisAddr##*:} subscribe vantelo-pub:slideshow-relay):
  $bin/tools/slideshow-display --url $url --token $token --progress 42.5 --timeout 2
run-local: health: curl -i http://127.0.0.1${port}/
MSG

"$bin/src/slideshow-socket" &
service=$!
trap 'kill -TERM $service 2>/dev/null || true' INT TERM
wait $service || true
wait $service 2>/dev/null || true
