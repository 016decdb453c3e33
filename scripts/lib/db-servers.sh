# Throwaway PostgreSQL and MariaDB servers for the database tests.
#
# Source this file, then call db_servers_start; it starts both servers on
# loopback on free high ports, each in a scratch data directory, creates a
# throwaway user (allowed to create the per-test databases, schemas and
# users the tests need) and database, waits (bounded) until they accept
# connections, and exports for the tests:
#   TESSORIM_TEST_PG_URL        postgres://user:pass@127.0.0.1:PORT/db
#   TESSORIM_TEST_MYSQL_URL     mysql://user:pass@127.0.0.1:PORT/db
#   TESSORIM_TEST_MYSQL_SOCKET  the MariaDB server's unix socket
#   TESSORIM_TEST_DB_CONTROL    a program that stops and starts one of them
#                               again on the same port and data, for tests
#                               of a database outage:
#                               "$TESSORIM_TEST_DB_CONTROL" postgresql|mysql stop|start
# db_servers_stop stops them and removes the scratch directories; call it
# from an EXIT trap so it also runs when tests fail. A server that cannot
# start is reported on standard error and its variable stays unset; the
# tests then fail (under CI) or skip with a message.
#
# Works as root (PostgreSQL then runs as the `postgres` system user,
# MariaDB as root with --user=root) and as an ordinary user.

_DBS_USER=tessorim_test
_DBS_PASS=tessorim_test_pw
_DBS_DB=tessorim_test
_DBS_WAIT_SECONDS=${DB_SERVERS_WAIT_SECONDS:-60}

# Prints a TCP port on 127.0.0.1 that nothing listens on right now.
_dbs_free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

_dbs_log() { echo "db-servers: $*" >&2; }

# Runs a command as the given user (no-op switch when we already are it).
_dbs_as() {
  local user=$1
  shift
  if [ "$(id -un)" = "$user" ]; then
    "$@"
  elif command -v runuser >/dev/null 2>&1; then
    runuser -u "$user" -- "$@"
  else
    setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
  fi
}

_dbs_pg_bindir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
      echo "$d"
    fi
  done | sort -V | tail -n 1
}

_dbs_start_pg() {
  local bindir
  bindir=$(_dbs_pg_bindir)
  if [ -z "$bindir" ]; then
    _dbs_log "PostgreSQL not installed (no initdb under /usr/lib/postgresql)"
    return 1
  fi
  local owner
  owner=$(id -un)
  if [ "$(id -u)" = 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      _dbs_log "running as root but there is no postgres system user"
      return 1
    fi
    owner=postgres
  fi
  _DBS_PG_DIR=$(mktemp -d /tmp/tessorim-pg.XXXXXX)
  chmod 755 "$_DBS_PG_DIR"
  mkdir -p "$_DBS_PG_DIR/data" "$_DBS_PG_DIR/run"
  local pwfile="$_DBS_PG_DIR/pw"
  printf '%s\n' "$_DBS_PASS" >"$pwfile"
  chown -R "$owner" "$_DBS_PG_DIR"
  chmod 700 "$_DBS_PG_DIR/data"
  _DBS_PG_OWNER=$owner
  _DBS_PG_BIN=$bindir
  _DBS_PG_PORT=$(_dbs_free_port)
  if ! _dbs_as "$owner" "$bindir/initdb" -D "$_DBS_PG_DIR/data" -U "$_DBS_USER" \
      --pwfile="$pwfile" -A scram-sha-256 -E UTF8 --no-sync >"$_DBS_PG_DIR/initdb.log" 2>&1; then
    _dbs_log "initdb failed; see $_DBS_PG_DIR/initdb.log"
    cat "$_DBS_PG_DIR/initdb.log" >&2
    return 1
  fi
  rm -f "$pwfile"
  if ! _dbs_pg_ctl_start; then
    _dbs_log "PostgreSQL did not start; server log follows"
    cat "$_DBS_PG_DIR/server.log" >&2 2>/dev/null
    return 1
  fi
  # The bootstrap user owns the cluster; give it its own database.
  if ! PGPASSWORD=$_DBS_PASS "$bindir/psql" -q -h 127.0.0.1 -p "$_DBS_PG_PORT" -U "$_DBS_USER" -d postgres \
      -c "CREATE DATABASE $_DBS_DB" >/dev/null 2>&1; then
    _dbs_log "could not create the PostgreSQL test database"
    return 1
  fi
  export TESSORIM_TEST_PG_URL="postgres://$_DBS_USER:$_DBS_PASS@127.0.0.1:$_DBS_PG_PORT/$_DBS_DB"
  _dbs_log "PostgreSQL ready on 127.0.0.1:$_DBS_PG_PORT"
}

_dbs_pg_ctl_start() {
  _dbs_as "$_DBS_PG_OWNER" "$_DBS_PG_BIN/pg_ctl" -D "$_DBS_PG_DIR/data" -l "$_DBS_PG_DIR/server.log" -w \
    -t "$_DBS_WAIT_SECONDS" \
    -o "-c listen_addresses=127.0.0.1 -p $_DBS_PG_PORT -c unix_socket_directories=$_DBS_PG_DIR/run -c fsync=off -c max_connections=200" \
    start >/dev/null 2>&1
}

_dbs_stop_pg() {
  if [ -n "${_DBS_PG_DIR:-}" ] && [ -d "$_DBS_PG_DIR/data" ] && [ -n "${_DBS_PG_BIN:-}" ]; then
    _dbs_as "$_DBS_PG_OWNER" "$_DBS_PG_BIN/pg_ctl" -D "$_DBS_PG_DIR/data" -m immediate -w -t 30 stop \
      >/dev/null 2>&1 || true
  fi
  if [ -n "${_DBS_PG_DIR:-}" ]; then
    rm -rf "$_DBS_PG_DIR"
  fi
  unset _DBS_PG_DIR TESSORIM_TEST_PG_URL
}

_dbs_mariadb_server() {
  local c
  for c in mariadbd mysqld /usr/sbin/mariadbd /usr/sbin/mysqld; do
    if command -v "$c" >/dev/null 2>&1; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

_dbs_mariadb_client() {
  local c
  for c in mariadb mysql; do
    if command -v "$c" >/dev/null 2>&1; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

_dbs_start_mysql() {
  local server client installer
  server=$(_dbs_mariadb_server) || { _dbs_log "MariaDB server not installed"; return 1; }
  client=$(_dbs_mariadb_client) || { _dbs_log "MariaDB client not installed"; return 1; }
  installer=$(command -v mariadb-install-db || command -v mysql_install_db) ||
    { _dbs_log "mariadb-install-db not installed"; return 1; }
  _DBS_MY_DIR=$(mktemp -d /tmp/tessorim-my.XXXXXX)
  mkdir -p "$_DBS_MY_DIR/data"
  _DBS_MY_PORT=$(_dbs_free_port)
  local sock="$_DBS_MY_DIR/mysqld.sock"
  local user_opt=()
  if [ "$(id -u)" = 0 ]; then
    user_opt=(--user=root)
  fi
  # --no-defaults keeps the host's /etc/mysql settings out of the test server.
  if ! "$installer" --no-defaults "${user_opt[@]}" --datadir="$_DBS_MY_DIR/data" \
      --auth-root-authentication-method=socket --skip-test-db \
      >"$_DBS_MY_DIR/install.log" 2>&1; then
    _dbs_log "mariadb-install-db failed; log follows"
    cat "$_DBS_MY_DIR/install.log" >&2
    return 1
  fi
  _DBS_MY_SERVER=$server
  _DBS_MY_CLIENT=$client
  _dbs_run_mysqld &
  _DBS_MY_PID=$!
  _dbs_wait_mysql "$_DBS_MY_PID" || return 1
  # The socket-authenticated root account is the current OS user only when
  # that user is root; an ordinary user connects as its own name instead.
  local admin_user=root
  if [ "$(id -u)" != 0 ]; then
    admin_user=$(id -un)
  fi
  if ! "$client" --no-defaults -S "$sock" -u "$admin_user" -e "
      CREATE DATABASE $_DBS_DB;
      CREATE USER '$_DBS_USER'@'127.0.0.1' IDENTIFIED BY '$_DBS_PASS';
      CREATE USER '$_DBS_USER'@'localhost' IDENTIFIED BY '$_DBS_PASS';
      GRANT ALL PRIVILEGES ON *.* TO '$_DBS_USER'@'127.0.0.1' WITH GRANT OPTION;
      GRANT ALL PRIVILEGES ON *.* TO '$_DBS_USER'@'localhost' WITH GRANT OPTION;" >/dev/null 2>&1; then
    _dbs_log "could not create the MariaDB test user"
    return 1
  fi
  export TESSORIM_TEST_MYSQL_URL="mysql://$_DBS_USER:$_DBS_PASS@127.0.0.1:$_DBS_MY_PORT/$_DBS_DB"
  export TESSORIM_TEST_MYSQL_SOCKET="$sock"
  _dbs_log "MariaDB ready on 127.0.0.1:$_DBS_MY_PORT and $sock"
}

# The MariaDB server in the foreground, on the port, socket and data of
# the running set-up.
_dbs_run_mysqld() {
  local user_opt=()
  if [ "$(id -u)" = 0 ]; then
    user_opt=(--user=root)
  fi
  exec "$_DBS_MY_SERVER" --no-defaults "${user_opt[@]}" --datadir="$_DBS_MY_DIR/data" \
    --bind-address=127.0.0.1 --port="$_DBS_MY_PORT" --socket="$_DBS_MY_DIR/mysqld.sock" \
    --pid-file="$_DBS_MY_DIR/mysqld.pid" --log-error="$_DBS_MY_DIR/error.log" \
    --skip-name-resolve --innodb-flush-log-at-trx-commit=0 --max-connections=300 \
    >/dev/null 2>&1 </dev/null
}

# True while the process runs (a zombie has ended).
_dbs_alive() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] && [ "$(cut -d')' -f2 "/proc/$1/stat" 2>/dev/null | cut -c2)" != Z ]
}

# Waits (bounded) until the MariaDB server whose process is $1 answers.
_dbs_wait_mysql() {
  local pid=$1 waited=0
  until "$_DBS_MY_CLIENT" --no-defaults -S "$_DBS_MY_DIR/mysqld.sock" -u root -e "SELECT 1" >/dev/null 2>&1; do
    if ! _dbs_alive "$pid"; then
      _dbs_log "MariaDB exited during start-up; error log follows"
      cat "$_DBS_MY_DIR/error.log" >&2 2>/dev/null
      return 1
    fi
    if [ "$waited" -ge $((_DBS_WAIT_SECONDS * 5)) ]; then
      _dbs_log "MariaDB did not accept connections within ${_DBS_WAIT_SECONDS}s"
      return 1
    fi
    sleep 0.2
    waited=$((waited + 1))
  done
}

# Ends a MariaDB server process: SIGTERM, then SIGKILL after 30 s. Only a
# process serving this set-up's data folder is signalled: a server stopped
# and started again by the control program leaves its first pid behind,
# which by now may name another program's process (another suite's server
# running beside this one).
_dbs_end_mysqld() {
  local pid=$1 waited=0
  case "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" in
    *"--datadir=$_DBS_MY_DIR/data "*) ;;
    *) return 0 ;;
  esac
  kill "$pid" 2>/dev/null || true
  while _dbs_alive "$pid" && [ "$waited" -lt 150 ]; do
    sleep 0.2
    waited=$((waited + 1))
  done
  kill -9 "$pid" 2>/dev/null || true
}

_dbs_stop_mysql() {
  # A server started again by the control program is not our child; its
  # pid file names it.
  if [ -n "${_DBS_MY_DIR:-}" ] && [ -f "$_DBS_MY_DIR/mysqld.pid" ]; then
    _dbs_end_mysqld "$(cat "$_DBS_MY_DIR/mysqld.pid" 2>/dev/null)"
  fi
  if [ -n "${_DBS_MY_PID:-}" ]; then
    _dbs_end_mysqld "$_DBS_MY_PID"
    wait "$_DBS_MY_PID" 2>/dev/null || true
  fi
  if [ -n "${_DBS_MY_DIR:-}" ]; then
    rm -rf "$_DBS_MY_DIR"
  fi
  unset _DBS_MY_PID _DBS_MY_DIR TESSORIM_TEST_MYSQL_URL TESSORIM_TEST_MYSQL_SOCKET
}

# db_server_control postgresql|mysql stop|start: stops one running server,
# or starts it again on the same port, socket and data. Run by the program
# that TESSORIM_TEST_DB_CONTROL names, which carries the set-up's values.
db_server_control() {
  case "${1:-}:${2:-}" in
    postgresql:stop)
      _dbs_as "$_DBS_PG_OWNER" "$_DBS_PG_BIN/pg_ctl" -D "$_DBS_PG_DIR/data" -m fast -w -t 30 stop >/dev/null 2>&1 ;;
    postgresql:start)
      _dbs_pg_ctl_start ;;
    mysql:stop)
      _dbs_end_mysqld "$(cat "$_DBS_MY_DIR/mysqld.pid" 2>/dev/null)"
      # The server removes its pid file as it ends; a killed one may not.
      rm -f "$_DBS_MY_DIR/mysqld.pid" ;;
    mysql:start)
      # Detached from the caller (a test), which may end before the server.
      setsid bash -c "$(declare -f _dbs_run_mysqld); _DBS_MY_SERVER='$_DBS_MY_SERVER' _DBS_MY_DIR='$_DBS_MY_DIR' \
        _DBS_MY_PORT='$_DBS_MY_PORT' _dbs_run_mysqld" >/dev/null 2>&1 </dev/null &
      local pid=$!
      _dbs_wait_mysql "$pid" ;;
    *)
      _dbs_log "usage: db_server_control postgresql|mysql stop|start"
      return 2 ;;
  esac
}

# Writes the control program for the servers that started.
_dbs_write_control() {
  _DBS_CTL_DIR=$(mktemp -d /tmp/tessorim-dbctl.XXXXXX)
  chmod 755 "$_DBS_CTL_DIR"
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
  {
    echo '#!/usr/bin/env bash'
    echo "# Stops or starts one of the test database servers again; see $here."
    echo "set -u"
    printf '. %q
' "$here"
    local v
    for v in _DBS_PG_DIR _DBS_PG_BIN _DBS_PG_OWNER _DBS_PG_PORT _DBS_MY_DIR _DBS_MY_PORT _DBS_MY_SERVER _DBS_MY_CLIENT; do
      printf '%s=%q
' "$v" "${!v:-}"
    done
    echo 'db_server_control "$@"'
  } >"$_DBS_CTL_DIR/db-control"
  chmod 755 "$_DBS_CTL_DIR/db-control"
  export TESSORIM_TEST_DB_CONTROL="$_DBS_CTL_DIR/db-control"
}

# Starts both servers; never fails the caller (a server that cannot start
# leaves its variable unset and says why).
db_servers_start() {
  _dbs_start_pg || { _dbs_log "PostgreSQL tests will not have a server"; unset TESSORIM_TEST_PG_URL; }
  _dbs_start_mysql || { _dbs_log "MySQL tests will not have a server"; unset TESSORIM_TEST_MYSQL_URL TESSORIM_TEST_MYSQL_SOCKET; }
  _dbs_write_control
  return 0
}

# Stops both servers and removes their scratch directories.
db_servers_stop() {
  _dbs_stop_pg
  _dbs_stop_mysql
  if [ -n "${_DBS_CTL_DIR:-}" ]; then
    rm -rf "$_DBS_CTL_DIR"
  fi
  unset _DBS_CTL_DIR TESSORIM_TEST_DB_CONTROL
  return 0
}
