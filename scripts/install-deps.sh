#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demonstration need. Idempotent.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # the zone database (session expiry is tested under Europe/Berlin)
  tzdata
  # libraries
  libfmt-dev libboost-stacktrace-dev nlohmann-json3-dev libpq-dev libsqlite3-dev libldap-dev
  libicu-dev libidn2-dev libre2-dev libssl-dev uuid-dev libcrypt-dev libsystemd-dev
  protobuf-compiler libprotobuf-dev zlib1g-dev libexpat1-dev
  # real servers and clients for the tests
  postgresql postgresql-client slapd ldap-utils openssl sqlite3 bc
  # peers of the raw message tests: Python's email package and its test messages, Go's test
  # tables, ICU's converter tool; GMime for the MIME benchmark
  libpython3.11-testsuite golang-1.19-src icu-devtools libgmime-3.0-dev
  # the IMAP peer of the Maildir tests, run only as a private unprivileged instance
  dovecot-core dovecot-imapd
  # `diff -r`, which compares the trees a Maildir export writes with the mailbox
  diffutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# slapd's package scripts must not ask anything or start a system-wide server we do not use.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
# Package scripts must not start system-wide services (Dovecot, slapd, PostgreSQL): the tests run
# their own private instances. A policy-rc.d of our own stands only while the packages install.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
trap '[ -z "$own_policy" ] || $SUDO rm -f "$policy"' EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
