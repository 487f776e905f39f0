// Test fixture of the login helpers and the sessions' logins: an in-memory settings store made
// active, a registry with a fake mail storage serving "example.com" and "other.org" and a fake
// directory source for each, and the session's password check and mailbox resolution over a
// table of accounts.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/engines/auth/auth.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::engines::auth::testing {

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Init();
    ASSERT_TRUE(pool.registry->Set(ctx, "maildirStorage", plugins::base::PTypeMailStorage, storage));
    ASSERT_TRUE(pool.registry->Set(ctx, "fakeUserDB", plugins::base::PTypeUserDB, directory));
    for (const std::string domain : {"example.com", "other.org"}) {
      ASSERT_TRUE(store->StrListAppend(ctx, "MailStorages", domain));
      ASSERT_TRUE(store->SetString(ctx, "MailStorages|" + domain + "|PluginName", "maildirStorage"));
      ASSERT_TRUE(store->StrListAppend(ctx, "UserDBProviders", domain));
      ASSERT_TRUE(store->SetString(ctx, "UserDBProviders|" + domain + "|MailDomain", domain));
      ASSERT_TRUE(store->SetString(ctx, "UserDBProviders|" + domain + "|PluginName", "fakeUserDB"));
    }
    directory->SetGroupsHook([this](const Context&, std::string_view, std::string_view address)
                                 -> Result<std::vector<std::string>> {
      const auto it = groups.find(std::string(address));
      return it == groups.end() ? std::vector<std::string>{} : it->second;
    });
  }

  // The session's password check over `passwords`; `masters` are master users.
  authHelper Check() {
    return [this](const Context&, std::string_view address, std::string_view password,
                  bool masterLogin) -> Result<PasswordCheck> {
      checked.emplace_back(address);
      if (checkErr) return Fail(checkErr);
      const auto it = passwords.find(std::string(address));
      PasswordCheck pc;
      pc.Accepted = it != passwords.end() && it->second == password;
      pc.MasterUser = masterLogin && masters.contains(std::string(address));
      return pc;
    };
  }
  // The mailbox resolution over `mailboxes` (an address resolves to itself when listed there).
  findUserHelper Find() {
    return [this](const Context&, std::string_view address) -> Result<std::string> {
      const auto it = mailboxes.find(std::string(address));
      return it == mailboxes.end() ? std::string() : it->second;
    };
  }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store =
      std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  testsupport::fakeplugins::ScopedPool pool;
  std::shared_ptr<testsupport::fakeplugins::MailStorage> storage =
      std::make_shared<testsupport::fakeplugins::MailStorage>("maildirStorage");
  std::shared_ptr<testsupport::fakeplugins::UserDB> directory =
      std::make_shared<testsupport::fakeplugins::UserDB>("fakeUserDB");

  std::map<std::string, std::string> passwords = {{"ann@example.com", "annpw"},
                                                  {"boss@example.com", "bosspw"},
                                                  {"pal@example.com", "palpw"},
                                                  {"far@other.org", "farpw"},
                                                  {"ghost@example.com", "ghostpw"}};
  std::set<std::string> masters = {"boss@example.com", "far@other.org"};
  std::map<std::string, std::string> mailboxes = {{"ann@example.com", "ann@example.com"},
                                                  {"boss@example.com", "boss@example.com"},
                                                  {"pal@example.com", "pal@example.com"},
                                                  {"far@other.org", "far@other.org"}};
  std::map<std::string, std::vector<std::string>> groups;  // by address
  std::vector<std::string> checked;  // the addresses the password check was asked about
  Error checkErr;
};

}  // namespace vesk::engines::auth::testing
