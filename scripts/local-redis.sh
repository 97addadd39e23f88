#!/usr/bin/env bash
# A throwaway plain Redis server on loopback for local runs and benchmarks.
#
#   local-redis.sh start DIR   start a server on a free port in DIR, write DIR/env
#   local-redis.sh stop DIR    stop it (safe to repeat)
#
# DIR/env holds the service's Redis settings (redisAddr, skipTLS=true) and LOCAL_REDIS_PORT.
# LOCAL_REDIS_PORT=N asks for a fixed port.
set -euo pipefail

die() {
  echo "local-redis: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: $0 start|stop DIR"
cmd=$1
dir=$2

freePort() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local port=${LOCAL_REDIS_PORT:-$(freePort)}
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --save "" --appendonly no \
    --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" \
    --maxclients 100000 >/dev/null
  for _ in $(seq 1 100); do
    redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG && break
    sleep 0.05
  done
  redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG || die "redis-server did not start (see $dir/redis.log)"
  cat >"$dir/env" <<ENV
redisAddr=127.0.0.1:$port
skipTLS=true
LOCAL_REDIS_PORT=$port
ENV
}

stop() {
  [ -f "$dir/redis.pid" ] || return 0
  local pid
  pid=$(cat "$dir/redis.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$dir/redis.pid"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) die "usage: $0 start|stop DIR" ;;
esac
