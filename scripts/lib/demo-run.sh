#!/usr/bin/env bash
# The body of scripts/demo.sh, run with the throwaway servers up (VESK_TEST_PG_* set).
set -euo pipefail
BUILD_DIR=$1
if [ -e /etc/vesk.conf ]; then
  echo "/etc/vesk.conf exists and would be used instead of the demonstration's own; stopping." >&2
  exit 1
fi
WORK=$(mktemp -d /tmp/vesk-demo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home" "$WORK/data"
printf '[global]\ndataDir = %s\n\n[Log]\ntargetType = 2\n\n[WEB]\n' "$WORK/data" >"$WORK/home/vesk.conf"

export PGPASSWORD=$VESK_TEST_PG_PASSWORD
PSQL=(psql -X -q -h "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" -U "$VESK_TEST_PG_USER")
"${PSQL[@]}" -d postgres -c "create database vesk_demo"

echo "== A sample SQLite settings store in $WORK/data"
"$BUILD_DIR/internal/testsupport/seed/vesk-seed" "$WORK/data"
echo "   $(sqlite3 "$WORK/data/settingsdb.sqlite3" 'select count(*) from names') settings"

echo "== vesk-migrate -s $VESK_TEST_PG_HOST -p $VESK_TEST_PG_PORT -d vesk_demo -u $VESK_TEST_PG_USER -w ***"
HOME="$WORK/home" "$BUILD_DIR/cmd/vesk-migrate" -s "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" \
  -d vesk_demo -u "$VESK_TEST_PG_USER" -w "$VESK_TEST_PG_PASSWORD"

echo "== What landed in the target"
"${PSQL[@]}" -d vesk_demo -c "
  select count(*) as settings,
         count(*) filter (where name like 'greylist|%') as greylist,
         count(*) filter (where name like 'smtp_%list|%') as access_lists,
         count(*) filter (where name like 'plugins|%') as plugin_settings
    from settings"
"${PSQL[@]}" -d vesk_demo -c "
  select name, coalesce(array_to_string(str_value, ', '), array_to_string(int_value, ', '),
                        bool_value::text) as value
    from settings
   where name in ('ServerName', 'SMTPRetryStrategy', 'CheckGreylist', 'UserDBProviders',
                  'MailStorages', 'SmtpQueue', 'smtp_blacklist|ip')
   order by name"
echo "== The system configuration now names (password hidden):"
sed -E 's/("Pass": ")[^"]*"/\1***"/' "$WORK/data/cfg.gob"
echo
