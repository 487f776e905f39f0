// The fixture of the folder tests: the registered and migrated mailboxes alice@ and bob@ of
// example.org on the test database, shared folders of the domain with a directory source that
// gives the users' groups, and helpers that append messages and read the tables back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

using Strings = std::vector<std::string>;
using common::helpers::ToImap4Utf7;
using sql::kDomain;
using sql::kRoot;

inline std::string Text(const Error& err) { return common::trace::UnTrace(err).Message(); }

// A small message with its own Message-ID.
inline std::string Message(std::string_view subject, std::string_view messageId, std::string_view body = "Hello") {
  return fmt::format(
      "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: {}\r\nMessage-ID: <{}>\r\n"
      "Date: Mon, 7 Feb 1994 21:52:25 -0800\r\n\r\n{}\r\n",
      subject, messageId, body);
}

class FolderTest : public sql::MailboxesTest {
protected:
  void SetUp() override {
    MailboxesTest::SetUp();
    if (!db) return;
    vesk::settings::Init();
    directory->SetGroupsHook([](const Context&, std::string_view, std::string_view address) {
      return Result<Strings>(address == "bob@example.org" ? Strings{"sales"} : Strings{});
    });
    ASSERT_TRUE(registry.registry->Set(ctx, "jsonFileUserDB", base::PTypeUserDB, directory));
    addDirectorySource(*store);
    for (const std::string& email : {alice, bob}) {
      registerMbox(kDomain, email);
      migrateMbox(tools::GetPrefix(email));
    }
    ASSERT_TRUE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, "carol@example.org", "Sales"));
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Sales", "sales", ""));
  }

  // Names the test's directory as the domain's user directory in `settings`.
  void addDirectorySource(settingsdb::Plugin& settings) {
    ASSERT_TRUE(settings.StrListAppend(ctx, "UserDBProviders", "src1"));
    for (auto [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"Name", "Office"}, {"MailDomain", std::string(kDomain)}, {"PluginName", "jsonFileUserDB"},
             {"PluginDesc", "desc"}}) {
      ASSERT_TRUE(settings.SetString(ctx, "UserDBProviders|src1|" + field, value));
    }
  }

  // Sets a setting of the domain in the active store.
  void setDomainBool(std::string_view name, bool value) {
    ASSERT_TRUE(store->SetBool(ctx, fmt::format("{}|{}|{}", kRoot, kDomain, name), value));
  }
  void setDomain(std::string_view name, std::string_view value) {
    ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|{}|{}", kRoot, kDomain, name), std::string(value)));
  }

  std::unique_ptr<Folder> open(std::string_view name, const std::string& email = "alice@example.org") {
    auto f = newFolder(ctx, kRoot, name, email, tools::GetPrefix(email), kDomain, *pools);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  }
  std::unique_ptr<Folder> inbox(const std::string& email = "alice@example.org") {
    auto f = open("INBOX", email);
    if (f) f->MarkInbox();
    return f;
  }

  // Appends `text` with `flags`, dated `date` (now when zero).
  void append(types::ImapFolder& f, const std::string& text, Strings flags = {},
              common::timeutil::Time date = {}) {
    auto rw = f.GetReaderWriterForNewMessage(ctx);
    ASSERT_TRUE(rw) << rw.error().Message();
    ASSERT_TRUE((*rw)->Write(text));
    (*rw)->SetFlags(std::move(flags));
    auto added = f.AddMsg(ctx, **rw, date.IsZero() ? common::timeutil::Time::Now() : date);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(*added, "");
  }

  // The messages of a folder of the table set `prefix`, by UID: "uid:num:deleted:flags" with the
  // flag names sorted and joined by " ".
  std::string messages(const std::string& prefix, const std::string& folder) {
    return one(fmt::format(
        "select coalesce(string_agg(m.uid || ':' || m.num || ':' || m.deleted || ':' || "
        "coalesce((select string_agg(f.name, ' ' order by f.name) from \"{0}_flag\" f where f.id = any(mf.flags)), ''),"
        " ',' order by m.uid), '') from \"{0}_message\" m join \"{0}_folder\" fo on fo.id = m.folder_id "
        "left join \"{0}_message_flag\" mf on mf.message_id = m.id where fo.name = '{1}'",
        prefix, folder));
  }
  // Every folder row of the table set: "name/hide", by name.
  std::string folders(const std::string& prefix) {
    return one(fmt::format(
        "select coalesce(string_agg(name || '/' || hide, ' ' order by name), '') from \"{}_folder\"", prefix));
  }
  // Everything of the shared-folder set a folder operation could touch.
  std::string sharedState() {
    return folders("sh_fol") + "|" + one("select count(*) from sh_fol_message") + "|" +
           one("select count(*) from sh_fol_message_rules");
  }

  const std::string alice = "alice@example.org";
  const std::string bob = "bob@example.org";
  const std::string alicePrefix = tools::GetPrefix(alice);
  const std::string bobPrefix = tools::GetPrefix(bob);
  const std::string root = ToImap4Utf7("Общие папки");
  testsupport::fakeplugins::ScopedPool registry;
  std::shared_ptr<testsupport::fakeplugins::UserDB> directory =
      std::make_shared<testsupport::fakeplugins::UserDB>("jsonFileUserDB");
};

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
