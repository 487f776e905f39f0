#!/usr/bin/env bash
# Runs a command with the throwaway servers the tests use, then stops them:
#   - PostgreSQL on a loopback port, superuser with password authentication:
#     VESK_TEST_PG_HOST, VESK_TEST_PG_PORT, VESK_TEST_PG_USER, VESK_TEST_PG_PASSWORD
#   - OpenLDAP (slapd) on a loopback port with an empty "dc=vesk,dc=test" tree:
#     VESK_TEST_LDAP_URL, VESK_TEST_LDAP_BASE_DN, VESK_TEST_LDAP_BIND_DN, VESK_TEST_LDAP_BIND_PW
# Everything lives in one temporary folder that is removed afterwards.
set -euo pipefail

WORK=$(mktemp -d /tmp/vesk-test-servers.XXXXXX)
chmod 755 "$WORK"
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
PG_DATA="$WORK/pg"
PG_RUN_AS=()
[ "$(id -u)" -eq 0 ] && PG_RUN_AS=(runuser -u postgres --)

cleanup() {
  set +e
  if [ -f "$PG_DATA/postmaster.pid" ]; then
    "${PG_RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DATA" -m immediate -w stop >/dev/null 2>&1
  fi
  if [ -f "$WORK/ldap/slapd.pid" ]; then
    kill "$(cat "$WORK/ldap/slapd.pid")" 2>/dev/null
    sleep 0.2
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A loopback port nobody listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

start_postgres() {
  local port password
  port=$(free_port)
  password="pg-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  mkdir -p "$PG_DATA"
  echo "$password" >"$WORK/pgpass"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$PG_DATA" "$WORK/pgpass"
  fi
  "${PG_RUN_AS[@]}" "$PG_BIN/initdb" -D "$PG_DATA" -U vesk_test -A scram-sha-256 \
    --pwfile="$WORK/pgpass" -E UTF8 --locale=C.UTF-8 >"$WORK/initdb.log" 2>&1
  "${PG_RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_DATA/server.log" -w start -o \
    "-p $port -k $PG_DATA -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=500" \
    >/dev/null
  export VESK_TEST_PG_HOST=127.0.0.1 VESK_TEST_PG_PORT=$port VESK_TEST_PG_USER=vesk_test
  export VESK_TEST_PG_PASSWORD=$password
}

start_slapd() {
  local port dir=$WORK/ldap
  port=$(free_port)
  mkdir -p "$dir/data"
  export VESK_TEST_LDAP_BASE_DN="dc=vesk,dc=test"
  export VESK_TEST_LDAP_BIND_DN="cn=admin,dc=vesk,dc=test"
  export VESK_TEST_LDAP_BIND_PW="ldap-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  cat >"$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile $dir/slapd.pid
database mdb
maxsize 104857600
suffix "$VESK_TEST_LDAP_BASE_DN"
rootdn "$VESK_TEST_LDAP_BIND_DN"
rootpw $VESK_TEST_LDAP_BIND_PW
directory $dir/data
overlay memberof
CONF
  /usr/sbin/slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/" >"$dir/slapd.log" 2>&1
  export VESK_TEST_LDAP_URL="ldap://127.0.0.1:$port"
  for _ in $(seq 1 50); do
    ldapsearch -x -H "$VESK_TEST_LDAP_URL" -b "" -s base >/dev/null 2>&1 && break
    sleep 0.1
  done
  ldapadd -x -H "$VESK_TEST_LDAP_URL" -D "$VESK_TEST_LDAP_BIND_DN" -w "$VESK_TEST_LDAP_BIND_PW" \
    >/dev/null <<LDIF
dn: $VESK_TEST_LDAP_BASE_DN
objectClass: dcObject
objectClass: organization
o: vesk test
dc: vesk
LDIF
}

start_postgres
start_slapd
"$@"
