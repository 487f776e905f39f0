// Test fixture of the folder tests: a folder opened on the test's directory, messages delivered
// through the folder, file names and contents read back, and the special-folder settings.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::maildir::testfixture {

inline constexpr std::string_view kRoot = "plugins|2|maildirStorage";

class FolderTest : public IndexTest {
protected:
  using Names = std::vector<std::string>;

  std::unique_ptr<mbox::folder> open(const std::filesystem::path& path = {}, std::string_view name = "INBOX") {
    auto f = mbox::NewFolder(ctx, (path.empty() ? dir : path).string(), name, "example.com");
    if (!f) {
      ADD_FAILURE() << f.error().Message();
      return nullptr;
    }
    return std::move(*f);
  }

  static std::string msgText(std::string_view body) {
    return fmt::format("From: a@example.com\r\nSubject: test\r\n\r\n{}\r\n", body);
  }

  // Delivers `text` into `f` with the internal date and flag names; returns the mid.
  std::string deliver(types::ImapFolder& f, std::string_view text, const common::timeutil::Time& date,
                      const Names& flags = {}) {
    auto rw = f.GetReaderWriterForNewMessage(ctx);
    if (!rw) {
      ADD_FAILURE() << rw.error().Message();
      return {};
    }
    EXPECT_TRUE((*rw)->Write(text));
    (*rw)->SetFlags(flags);
    auto mid = f.AddMsg(ctx, **rw, date);
    EXPECT_TRUE((*rw)->Close());
    if (!mid) {
      ADD_FAILURE() << mid.error().Message();
      return {};
    }
    return *mid;
  }
  std::string deliver(types::ImapFolder& f, std::string_view text, int64_t unixSeconds, const Names& flags = {}) {
    return deliver(f, text, common::timeutil::Time::FromUnix(unixSeconds), flags);
  }

  // The response text of every message of FETCH 1:* `items`, in order; an error fails the test.
  Names answers(mbox::folder& f, std::string_view items) {
    Names out;
    auto it = f.GetFetchIter(ctx, "1:*", items, false);
    EXPECT_TRUE(it) << it.error().Message();
    if (!it) return out;
    (*it)([&](const types::FetchIterValue* v, const Error& err) {
      if (err) ADD_FAILURE() << err.Message();
      if (v) out.push_back(v->Res);
      return !err;
    });
    return out;
  }

  // The record of the message `mid` of `f`, as the info iterator makes it.
  common::message::ImapMsgInfo record(mbox::folder& f, const std::string& mid) {
    common::message::ImapMsgInfo info;
    info.Mid = mid;
    auto uid = common::sqlitedb::QueryFirst<int64_t>(ctx, f.Index(), "select uid from info where mid = ?", {mid});
    if (uid && *uid) info.Uid = static_cast<uint64_t>(**uid);
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(f.Path()) / "cur")) {
      if (e.path().filename().string().starts_with(mid + ":")) info.Params["path"] = e.path().string();
    }
    return info;
  }

  // The names in the directory, sorted.
  static Names names(const std::filesystem::path& d) {
    Names out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  static void write(const std::filesystem::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void setFolders(const std::map<std::string, std::string>& names) {
    for (const auto& [role, name] : names) {
      ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|example.com|{}", kRoot, role), name));
    }
  }

  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
};

}  // namespace vesk::plugins::mailstorage::maildir::testfixture
