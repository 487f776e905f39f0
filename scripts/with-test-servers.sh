#!/usr/bin/env bash
# Runs a command with the throwaway servers the tests use, then stops them:
#   - PostgreSQL on a loopback port, superuser with password authentication:
#     VESK_TEST_PG_HOST, VESK_TEST_PG_PORT, VESK_TEST_PG_USER, VESK_TEST_PG_PASSWORD
#   - OpenLDAP (slapd) on a loopback port with an empty "dc=vesk,dc=test" tree:
#     VESK_TEST_LDAP_URL, VESK_TEST_LDAP_BASE_DN, VESK_TEST_LDAP_BIND_DN, VESK_TEST_LDAP_BIND_PW;
#     a reader account held to 500 entries a search unless it pages:
#     VESK_TEST_LDAP_READER_DN, VESK_TEST_LDAP_READER_PW;
#     an ldaps listener (TLS 1.2 at most) whose certificate, from a throwaway CA, names
#     "localhost" (and the machine's own name) but no IP address: VESK_TEST_LDAPS_URL, with
#     LDAPTLS_CACERT set to that CA;
#     the server's configuration, from which a test may start a private slapd that it can stop:
#     VESK_TEST_LDAP_SLAPD_CONF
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

# A loopback port nobody listens on now. Another program may still take it before the server
# binds it: each server is started again on another port when its start fails.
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

# How long a server may take to start: a busy two-core machine under a sanitizer build is slow.
START_SECONDS=${VESK_TEST_SERVER_START_SECONDS:-120}
START_ATTEMPTS=5

start_postgres() {
  local port password attempt
  password="pg-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  mkdir -p "$PG_DATA"
  echo "$password" >"$WORK/pgpass"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$PG_DATA" "$WORK/pgpass"
  fi
  if ! "${PG_RUN_AS[@]}" "$PG_BIN/initdb" -D "$PG_DATA" -U vesk_test -A scram-sha-256 \
      --pwfile="$WORK/pgpass" -E UTF8 --locale=C.UTF-8 >"$WORK/initdb.log" 2>&1; then
    echo "PostgreSQL did not start: initdb failed:" >&2
    cat "$WORK/initdb.log" >&2
    return 1
  fi
  for attempt in $(seq 1 $START_ATTEMPTS); do
    port=$(free_port)
    # pg_ctl -w waits until the server accepts connections, or fails when it exits (a port taken
    # meanwhile) or the bound passes.
    if "${PG_RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$PG_DATA/server.log" -w -t "$START_SECONDS" start -o \
        "-p $port -k $PG_DATA -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=500" \
        >/dev/null; then
      export VESK_TEST_PG_HOST=127.0.0.1 VESK_TEST_PG_PORT=$port VESK_TEST_PG_USER=vesk_test
      export VESK_TEST_PG_PASSWORD=$password
      return 0
    fi
    "${PG_RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DATA" -m immediate -w stop >/dev/null 2>&1 || true
    echo "PostgreSQL did not start on port $port (attempt $attempt of $START_ATTEMPTS)" >&2
  done
  echo "PostgreSQL did not start; its log:" >&2
  tail -n 30 "$PG_DATA/server.log" >&2
  return 1
}

# A throwaway CA and a server certificate for "localhost" only, signed by it. libldap checks a
# server it reached as "localhost" against the machine's own name instead, so that name (short and
# fully qualified) is in the certificate too; no IP address is.
make_ldap_certs() {
  local dir=$1 names="DNS:localhost" n
  for n in "$(hostname 2>/dev/null)" "$(hostname -f 2>/dev/null)"; do
    [ -n "$n" ] && [ "$n" != localhost ] && [[ ",$names," != *",DNS:$n,"* ]] && names="$names,DNS:$n"
  done
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vesk test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\n' "$names" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1
}

# Starts slapd on two new ports and waits until it answers a search; false when it did not start
# or did not answer within the bound.
launch_slapd() {
  local dir=$1 port=$2 tls_port=$3 waited=0
  rm -f "$dir/slapd.pid"
  /usr/sbin/slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/" \
    >"$dir/slapd.log" 2>&1 || return 1
  while [ "$waited" -lt $((START_SECONDS * 10)) ]; do
    ldapsearch -x -H "ldap://127.0.0.1:$port" -b "" -s base >/dev/null 2>&1 && return 0
    # A slapd that wrote its pid file and is gone has given up.
    if [ -f "$dir/slapd.pid" ] && ! kill -0 "$(cat "$dir/slapd.pid")" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  return 1
}

start_slapd() {
  local port tls_port dir=$WORK/ldap attempt started=""
  mkdir -p "$dir/data"
  make_ldap_certs "$dir"
  export VESK_TEST_LDAP_BASE_DN="dc=vesk,dc=test"
  export VESK_TEST_LDAP_BIND_DN="cn=admin,dc=vesk,dc=test"
  export VESK_TEST_LDAP_BIND_PW="ldap-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  export VESK_TEST_LDAP_READER_DN="cn=reader,dc=vesk,dc=test"
  export VESK_TEST_LDAP_READER_PW="reader-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  cat >"$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/misc.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile $dir/slapd.pid
TLSCACertificateFile $dir/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
TLSCipherSuite NORMAL:-VERS-TLS1.3
database mdb
maxsize 104857600
suffix "$VESK_TEST_LDAP_BASE_DN"
rootdn "$VESK_TEST_LDAP_BIND_DN"
rootpw $VESK_TEST_LDAP_BIND_PW
directory $dir/data
dbnosync
limits dn.exact="$VESK_TEST_LDAP_READER_DN" size.soft=500 size.hard=500 size.prtotal=unlimited
overlay memberof
CONF
  for attempt in $(seq 1 $START_ATTEMPTS); do
    port=$(free_port)
    tls_port=$(free_port)
    while [ "$tls_port" = "$port" ]; do tls_port=$(free_port); done
    if launch_slapd "$dir" "$port" "$tls_port"; then
      started=1
      break
    fi
    [ -f "$dir/slapd.pid" ] && kill "$(cat "$dir/slapd.pid")" 2>/dev/null
    echo "slapd did not start on ports $port and $tls_port (attempt $attempt of $START_ATTEMPTS)" >&2
  done
  if [ -z "$started" ]; then
    echo "slapd did not start; its output:" >&2
    tail -n 30 "$dir/slapd.log" >&2
    return 1
  fi
  export VESK_TEST_LDAP_URL="ldap://127.0.0.1:$port"
  export VESK_TEST_LDAPS_URL="ldaps://localhost:$tls_port"
  export VESK_TEST_LDAP_SLAPD_CONF="$dir/slapd.conf"
  export LDAPTLS_CACERT="$dir/ca.pem"
  if ! ldapadd -x -H "$VESK_TEST_LDAP_URL" -D "$VESK_TEST_LDAP_BIND_DN" -w "$VESK_TEST_LDAP_BIND_PW" \
      >"$dir/ldapadd.log" 2>&1 <<LDIF
dn: $VESK_TEST_LDAP_BASE_DN
objectClass: dcObject
objectClass: organization
o: vesk test
dc: vesk

dn: $VESK_TEST_LDAP_READER_DN
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: reader
userPassword: $VESK_TEST_LDAP_READER_PW
LDIF
  then
    echo "slapd started but did not take the base entries:" >&2
    cat "$dir/ldapadd.log" >&2
    return 1
  fi
}

start_postgres
start_slapd
"$@"
