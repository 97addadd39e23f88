#!/usr/bin/env bash
# A throwaway MariaDB server on loopback for tests, benchmarks and local runs.
#
#   local-mariadb.sh start DIR       install and start a server in DIR, write DIR/env
#   local-mariadb.sh stop DIR        stop every server started under DIR (safe to repeat)
#   local-mariadb.sh seed-demo DIR   insert a demo display client and print its token
#
# DIR/env holds KEY=VALUE lines: the HALVERIN_DB_* and HALVERIN_READ_DB_* variables for the
# service, and LOCAL_MARIADB_* details for tests (port, socket, a read-only user, a schema
# without the table, the CA of the server's TLS certificate).
# LOCAL_MARIADB_PORT=N asks for a fixed port instead of a free one chosen at start;
# LOCAL_MARIADB_PASS and LOCAL_MARIADB_READ_PASS fix the passwords instead of random ones
# (for a server that must accept a client configured before it started).
set -euo pipefail

die() {
  echo "local-mariadb: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: $0 start|stop|seed-demo DIR"
cmd=$1
dir=$2

schema=slideshow
emptySchema=slideshow_empty
user=slideshow
readUser=slideshow_reader

freePort() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Runs SQL as root through the server's socket.
rootSql() {
  mariadb --no-defaults --user=root --socket="$1" --batch --skip-column-names -e "$2"
}

stopOne() {
  local pidFile=$1
  local pid
  pid=$(cat "$pidFile" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidFile"
}

stopAll() {
  [ -d "$dir" ] || return 0
  local found=0
  while IFS= read -r -d '' pidFile; do
    stopOne "$pidFile"
    found=1
    rm -rf "$(dirname "$pidFile")/data"
  done < <(find "$dir" -maxdepth 3 -name mariadbd.pid -print0)
  [ $found -eq 1 ] && echo "local-mariadb: stopped servers under $dir" || true
}

makeCertificates() {
  local tls=$1
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=local-mariadb test CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=localhost" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tls/ext.cnf"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 30 -extfile "$tls/ext.cnf" -out "$tls/server.pem" 2>/dev/null
}

start() {
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || die "mariadbd is not installed"
  local mariadbd
  mariadbd=$(command -v mariadbd || echo /usr/sbin/mariadbd)

  stopAll
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local data=$dir/data
  rm -rf "$data" "$dir/env"

  # A unix socket path is limited to 107 bytes; long build paths get a short one in /tmp.
  local socket=$dir/mysqld.sock
  if [ ${#socket} -gt 100 ]; then
    socket=$(mktemp -u /tmp/local-mariadb.XXXXXX).sock
  fi

  local asRoot=()
  [ "$(id -u)" -eq 0 ] && asRoot=(--user=root)

  makeCertificates "$dir/tls"

  # Servers started side by side must not share a temporary directory: their temporary
  # table names can collide and break the install.
  local tmp=$dir/tmp
  mkdir -p "$tmp"
  if ! TMPDIR=$tmp mariadb-install-db --no-defaults --datadir="$data" "${asRoot[@]}" \
    --auth-root-authentication-method=normal --skip-test-db --innodb-log-file-size=8M \
    --tmpdir="$tmp" >"$dir/install.log" 2>&1; then
    head -n 20 "$dir/install.log" >&2
    die "mariadb-install-db failed, see $dir/install.log"
  fi

  local port pid attempt
  for attempt in 1 2 3 4 5; do
    port=${LOCAL_MARIADB_PORT:-$(freePort)}
    rm -f "$socket"
    # setsid: the server must not take the caller's terminal signals or process group.
    setsid "$mariadbd" --no-defaults --datadir="$data" --socket="$socket" --port="$port" \
      --bind-address=127.0.0.1 "${asRoot[@]}" --skip-log-bin --skip-name-resolve --tmpdir="$tmp" \
      --pid-file="$dir/mariadbd.pid" --log-error="$dir/mariadbd.log" \
      --innodb-log-file-size=8M --innodb-buffer-pool-size=64M \
      --innodb-flush-log-at-trx-commit=2 --max-connections=300 \
      --ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server.pem" --ssl-key="$dir/tls/server.key" \
      </dev/null >/dev/null 2>&1 &
    pid=$!
    echo "$pid" >"$dir/mariadbd.pid"
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      if rootSql "$socket" "SELECT 1" >/dev/null 2>&1; then
        break 2
      fi
      sleep 0.1
    done
    stopOne "$dir/mariadbd.pid"
    [ -n "${LOCAL_MARIADB_PORT:-}" ] && break
  done
  kill -0 "$pid" 2>/dev/null && rootSql "$socket" "SELECT 1" >/dev/null 2>&1 ||
    die "mariadbd did not start, see $dir/mariadbd.log"

  local pass readPass
  # The password holds ":", "@" and "/" on purpose: the connection string must carry them.
  pass=${LOCAL_MARIADB_PASS:-"pw:$(openssl rand -hex 12)@/x"}
  readPass=${LOCAL_MARIADB_READ_PASS:-"rd:$(openssl rand -hex 12)@/y"}
  case "$pass$readPass" in *\'* | *\\*) die "passwords must not hold quotes or backslashes" ;; esac

  rootSql "$socket" "
    CREATE DATABASE $schema CHARACTER SET utf8mb4;
    CREATE DATABASE $emptySchema CHARACTER SET utf8mb4;
    CREATE TABLE $schema.SlideShowClients (
      id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
      Name VARCHAR(255) NULL,
      Token VARCHAR(255) NULL,
      FoodbankID BIGINT NULL,
      Online TINYINT NULL DEFAULT 0,
      Version BIGINT NULL DEFAULT 0,
      MQTTUser VARCHAR(255) NULL,
      MQTTPass VARCHAR(255) NULL,
      KEY Token (Token)
    ) CHARACTER SET utf8mb4;
    CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$pass';
    CREATE USER '$user'@'localhost' IDENTIFIED BY '$pass';
    GRANT ALL ON $schema.* TO '$user'@'127.0.0.1', '$user'@'localhost';
    GRANT ALL ON $emptySchema.* TO '$user'@'127.0.0.1', '$user'@'localhost';
    CREATE USER '$readUser'@'127.0.0.1' IDENTIFIED BY '$readPass';
    CREATE USER '$readUser'@'localhost' IDENTIFIED BY '$readPass';
    GRANT SELECT ON $schema.* TO '$readUser'@'127.0.0.1', '$readUser'@'localhost';
  " || die "setting up the schema failed"

  umask 077
  cat >"$dir/env" <<EOF
HALVERIN_DB_USER=$user
HALVERIN_DB_PASS=$pass
HALVERIN_DB_URL=tcp(127.0.0.1:$port)
HALVERIN_DB_SCHEMA=$schema
HALVERIN_READ_DB_USER=$readUser
HALVERIN_READ_DB_PASS=$readPass
HALVERIN_READ_DB_URL=tcp(127.0.0.1:$port)
HALVERIN_READ_DB_SCHEMA=$schema
LOCAL_MARIADB_DIR=$dir
LOCAL_MARIADB_PORT=$port
LOCAL_MARIADB_SOCKET=$socket
LOCAL_MARIADB_EMPTY_SCHEMA=$emptySchema
LOCAL_MARIADB_TLS_CA=$dir/tls/ca.pem
EOF
  echo "local-mariadb: server on 127.0.0.1:$port (socket $socket), settings in $dir/env"
}

envValue() {
  sed -n "s/^$1=//p" "$dir/env" | head -n 1
}

seedDemo() {
  [ -f "$dir/env" ] || die "no server in $dir (run start first)"
  local socket token
  socket=$(envValue LOCAL_MARIADB_SOCKET)
  token="demo-$(openssl rand -hex 16)"
  rootSql "$socket" "INSERT INTO $schema.SlideShowClients
      (Name, Token, FoodbankID, Online, Version, MQTTUser, MQTTPass)
      VALUES ('Demo display', '$token', 1, 0, 1, 'N/A', 'N/A')" || die "insert failed"
  echo "$token"
}

case "$cmd" in
  start) start ;;
  stop) stopAll ;;
  seed-demo) seedDemo ;;
  *) die "unknown command $cmd (start, stop or seed-demo)" ;;
esac
