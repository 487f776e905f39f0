// The fixture of the registry, rule and counter tests: mailboxes registered and migrated on the
// test database, and the journal's lines captured.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

using Strings = std::vector<std::string>;

inline std::string Text(const Error& err) { return common::trace::UnTrace(err).Message(); }

// Collects the journal's lines, DEBUG ones included, while it lives.
class JournalCapture {
public:
  JournalCapture() : before_(common::journal::Current()) {
    common::journal::Configure({.targetType = 0, .debug = true});
    common::journal::SetJournalWriter([this](int, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~JournalCapture() {
    common::journal::SetJournalWriter(nullptr);
    common::journal::Configure(before_);
  }
  Strings Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

private:
  common::journal::Settings before_;
  std::mutex mu_;
  Strings lines_;
};

// Registry rows in the test database of the example domains.
class MailboxesTest : public StorageSQLTest {
protected:
  // Registers the address in `domain` on the main database under the key.
  void registerMbox(std::string_view domain, const std::string& email, std::string_view key = "KeyA") {
    auto st = RegisterMbox(ctx, *mainPool, domain, email, tools::GetPrefix(email), key);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Creates the mailbox's tables on the main database, also when this process migrated the same
  // prefix in another test's database.
  void migrateMbox(std::string_view prefix) {
    migrate::migratedState().DeleteMigrated(prefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, prefix);
    ASSERT_TRUE(st) << st.error().Message();
  }
  Strings emails(const Page<types::Mbox>& page) {
    Strings out;
    for (const auto& mb : page.first) out.push_back(mb.Email);
    return out;
  }
  // Every registry row "email/domain/archived/key", by address.
  std::string rows() {
    return one("select string_agg(email || '/' || domain || '/' || archived || '/' || multistorage_access_key, ' ' "
               "order by email) from mailboxes");
  }
};

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
