// The mailbox of the FETCH tests: migrated, its INBOX filled by AddMsg from message bytes, FETCH
// run to its end or stopped, the \Seen flags and the unseen figures read back.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/append_input_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/inbox_mbox_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::types {
// Readable failures: the number and the response.
inline void PrintTo(const FetchIterValue& v, std::ostream* os) { *os << v.Num << ": " << ::testing::PrintToString(v.Res); }
}  // namespace vesk::types

namespace vesk::plugins::mailstorage::pgsql2::iterators {

using Values = std::vector<types::FetchIterValue>;

// Every test uses this same prefix, which is why SetUp and TearDown both clear its migration
// state.
inline constexpr std::string_view kPrefix = "0123456789abcdef0123456789abcdef01234567";

inline const std::string kOne =
    "From: Ann <a@b.c>\r\nSubject: hi\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n"
    "Hello world, this is the text of message one, long enough.\r\n";
// A multipart with a plain text part and an enclosed message that has its own From and Subject,
// for section requests that reach below the top level.
inline const std::string kMulti =
    "From: b@c.d\r\nSubject: multi\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "preamble\r\n--XX\r\nContent-Type: text/plain\r\n\r\npart one\r\n--XX\r\nContent-Type: message/rfc822\r\n\r\n"
    "From: inner@x.y\r\nSubject: inner\r\n\r\ninner body\r\n--XX--\r\n";
// Ten bytes in all: a header without From, Subject or Date, and the body "ab" with no line end.
inline const std::string kTiny = "X: y\r\n\r\nab";

// Builds the IMAP literal form expected in a response. The length counts bytes, not characters:
// lit("BODY[]", kTiny) gives "BODY[] {10}", CRLF and the ten bytes.
inline std::string lit(std::string_view label, std::string_view text) {
  return fmt::format("{} {{{}}}\r\n{}", label, text.size(), text);
}

// SetUp prepares an empty INBOX; a test then adds messages with append or fill, runs fetch, and
// reads the effect on the tables with figures and seen.
class FetchIteratorTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    // Without a pool there is no database to prepare, and returning from the base SetUp does not
    // end this one.
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('f@example.org', 'example.org', '{}')",
                     kPrefix));
    // The migration state is held outside the fixture and can outlast a test, so the prefix is
    // forgotten before its tables are migrated.
    migrate::migratedState().DeleteMigrated(kPrefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, kPrefix);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(sql::CreateDefaultFlags(ctx, *pools, sql::kDomain, kPrefix));
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, sql::kDomain, kPrefix, "INBOX", false));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }
  // The quotes are needed because the prefix starts with a digit, which PostgreSQL does not accept
  // in an unquoted identifier.
  static std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

  // A failed ASSERT leaves only this helper; the calling test runs on, with the failure recorded.
  void append(const std::string& bytes, std::vector<std::string> flags = {}, int64_t date = 1704103200) {
    auto id = sql::AddMsg(ctx, *pools, sql::kDomain, kPrefix, AppendInput(ctx, bytes, date, std::move(flags)));
    ASSERT_TRUE(id) << id.error().Message();
  }
  // kOne, kMulti and kTiny as numbers 1 to 3 (the second one \Seen), then a marked one.
  void fill() {
    append(kOne);
    append(kMulti, {"\\Seen"});
    append(kTiny);
    append(kOne);
    exec(fmt::format("update {} set deleted = true where uid = 4", t("message")));
    // The direct update above leaves the folder's figures to be set by hand: three messages
    // remain, and two of them, numbers 1 and 3, are unseen.
    exec(fmt::format("update {} set msg_count = 3, unseen_count = 2 where name = 'INBOX'", t("folder")));
  }
  // Gives both figures as one string, "2/" and the first unseen number after fill.
  std::string figures() {
    return one(fmt::format("select unseen_count || '/' || first_unseen_num from {} where name = 'INBOX'",
                           t("folder")));
  }
  // Lists the UIDs of messages whose flag array holds the id of \Seen, in numeric order; right
  // after fill that is "2". Messages marked deleted are not filtered out.
  std::string seen() {
    return one(fmt::format(
        "select string_agg(m.uid::text, ',' order by m.uid) from {} m join {} mf on mf.message_id = m.id "
        "join {} f on f.id = any(mf.flags) where f.name = '\\Seen'",
        t("message"), t("message_flag"), t("flag")));
  }
  // Runs a FETCH; the values, then the error handed over ("made: ..." when none was made).
  std::pair<Values, std::string> fetch(std::string_view set, std::string_view query, bool uid = false,
                                       size_t stopAfter = 0) {
    sql::InboxMBox mbox(*mainPool, std::string(kPrefix));
    auto it = NewFetchIter(ctx, mbox, set, query, uid, *pools);
    if (!it) return {{}, "made: " + common::trace::UnTrace(it.error()).Message()};
    Values got;
    std::string err;
    (*it)([&](const types::FetchIterValue* v, const Error& e) {
      // With an error the value pointer is not read; values collected before it are still returned
      // beside its text.
      if (e) {
        err = common::trace::UnTrace(e).Message();
        return false;
      }
      got.push_back(*v);
      // A stopAfter of 0 runs to the end. With 2, the first value returns true and the second
      // false, so the iterator is asked to stop with two values in hand.
      return stopAfter == 0 || got.size() < stopAfter;
    });
    return {got, err};
  }
};

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
