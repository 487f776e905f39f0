// One script of IMAP folder operations run on the Maildir storage's INBOX and on this storage's,
// recovery off, with the answers compared line by line. The answers that differ by design are
// normalised where they are read, each with its reason: zeros in Maildir SEARCH batches, the
// order of flag names and of folder listings, the quota rule, the empty subscriptions of unset
// special folders and the wording of the not-inbox refusal. No shared folder is visible to the
// mailbox, as Maildir has none. The message times are read by UID here and by file in Maildir,
// so GetMsgTime is checked by each storage's own tests.
#include <algorithm>
#include <filesystem>
#include <random>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

constexpr std::string_view kMaildirRoot = "plugins|2|maildirStorage";

class BehaviourTableTest : public FolderTest {
protected:
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    FolderTest::TearDown();
  }

  static std::string join(const Strings& v) { return fmt::format("{}", fmt::join(v, " ")); }
  static Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::string err(const Error& e) { return "error: " + Text(e); }
  template <typename T>
  static std::string num(const Result<T>& r) {
    return r ? std::to_string(*r) : err(r.error());
  }
  static std::string status(const Status& st) { return st ? "ok" : err(st.error()); }

  // The flag names inside "FLAGS (...)" sorted, the rest of the answer kept.
  static std::string sortedFlags(const std::string& res) {
    const auto open = res.find("FLAGS (");
    if (open == std::string::npos) return res;
    const auto from = open + 7;
    const auto close = res.find(')', from);
    Strings names;
    std::string inner = res.substr(from, close - from);
    for (size_t pos = 0; !inner.empty();) {
      pos = inner.find(' ');
      names.push_back(inner.substr(0, pos));
      if (pos == std::string::npos) break;
      inner.erase(0, pos + 1);
    }
    return res.substr(0, from) + join(sorted(names)) + res.substr(close);
  }

  std::string search(types::ImapFolder& f, std::string_view query, bool uid) {
    auto it = f.GetSearchIter(ctx, query, uid);
    if (!it) return err(it.error());
    Strings out;
    (*it)([&](std::span<const uint64_t> batch, const Error& e) {
      if (e) out.push_back(err(e));
      // Maildir batches carry 0 for a message that did not match; the consumer skips them.
      for (auto n : batch) {
        if (n != 0) out.push_back(std::to_string(n));
      }
      return true;
    });
    return join(out);
  }

  std::string store(types::ImapFolder& f, std::string_view set, std::string_view op, std::string_view flags,
                    bool uid) {
    auto it = f.GetStoreIter(ctx, set, op, flags, uid, false);
    if (!it) return err(it.error());
    Strings out;
    (*it)([&](const types::StoreIterValue* v, const Error& e) {
      if (e) out.push_back(err(e));
      if (v) out.push_back(std::to_string(v->Num) + " " + sortedFlags(v->Res));
      return true;
    });
    return join(out);
  }

  std::string fetch(types::ImapFolder& f, std::string_view set, std::string_view items, bool uid) {
    auto it = f.GetFetchIter(ctx, set, items, uid);
    if (!it) return err(it.error());
    Strings out;
    (*it)([&](const types::FetchIterValue* v, const Error& e) {
      if (e) out.push_back(err(e));
      if (v) out.push_back(std::to_string(v->Num) + " " + sortedFlags(v->Res));
      return true;
    });
    return join(out);
  }

  std::string figures(types::ImapFolder& f) {
    return fmt::format("count {} uidnext {} unseen {} firstunseen {}", num(f.GetCurrentMsgCount(ctx)),
                       num(f.GetUidNext(ctx)), num(f.GetUnseenCount(ctx)), num(f.GetFirstUnseenNum(ctx)));
  }

  // One clock reading for both runs: each storage's script must append the same dates.
  const int64_t now_ = common::timeutil::Time::Now().Unix();

  // The script: every answer as one line.
  Strings run(types::ImapFolder& in) {
    Strings lines;
    auto line = [&](std::string_view what, const std::string& answer) {
      lines.push_back(fmt::format("{}: {}", what, answer));
    };
    line("add Work", status(in.AddFolder(ctx, "Work")));
    line("add Work again", status(in.AddFolder(ctx, "Work")));
    line("add Archive.2024", status(in.AddFolder(ctx, "Archive.2024")));
    auto listed = in.ListFolders(ctx);
    // Listing order is each storage's own (database collation against directory names).
    line("list", listed ? join(sorted(*listed)) : err(listed.error()));
    line("rename", status(in.RenameFolder(ctx, "Archive.2024", "Old")));
    line("remove", status(in.RemoveFolder(ctx, "Old")));
    listed = in.ListFolders(ctx);
    line("list after", listed ? join(sorted(*listed)) : err(listed.error()));
    line("recent empty", num(in.CheckRecent(ctx, false)));

    const std::vector<std::pair<Strings, int64_t>> appends = {
        {{"\\Seen"}, 1'600'000'000}, {{"\\Flagged", "$Work"}, now_ + 100}, {{}, now_ + 200}};
    int i = 0;
    for (const auto& [flags, date] : appends) {
      auto rw = in.GetReaderWriterForNewMessage(ctx);
      if (!rw) {
        line("append", err(rw.error()));
        continue;
      }
      (void)(*rw)->Write(fmt::format("From: a@example.org\r\nSubject: note {}\r\nMessage-ID: <n{}@x>\r\n\r\n{}\r\n", i,
                                     i, std::string(2500, static_cast<char>('a' + i))));
      (*rw)->SetFlags(flags);
      auto added = in.AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(date));
      line("append", added ? "ok" : err(added.error()));
      ++i;
    }
    line("figures", figures(in));
    line("recent after appends", num(in.CheckRecent(ctx, false)));
    line("recent kept", num(in.CheckRecent(ctx, true)));
    line("recent cleared", num(in.CheckRecent(ctx, false)));
    for (const auto& [set, items, uid] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"1:*", "(FLAGS RFC822.SIZE ENVELOPE)", false},
             {"1:*", "(BODY BODYSTRUCTURE INTERNALDATE)", true},
             {"2", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[TEXT]<0.10>)", false},
             {"2:3", "(RFC822.HEADER BODY.PEEK[1]<2495.10>)", true},
             {"3", "(BODY[1])", true},  // sets \Seen, so FLAGS joins the answer
             {"3", "FLAGS", false},
             {"4", "FLAGS", false},  // the set names no message
             {"1", "(BODY.PEEK[2] BODY.PEEK[1.MIME])", false},
             {"1", "(NOSUCHITEM)", false}}) {
      line(fmt::format("fetch {} {} uid {}", set, items, uid), fetch(in, set, items, uid));
    }
    line("figures after fetch", figures(in));
    for (const auto& [query, uid] : std::vector<std::pair<std::string, bool>>{
             {"ALL", false}, {"SEEN", false}, {"UNSEEN", true}, {"FLAGGED", false}, {"KEYWORD $Work", false},
             {"SUBJECT \"note 2\"", true}, {"2:*", false}, {"UID 2:3", true}, {"NOT SEEN", false},
             {"OR SEEN FLAGGED", true}, {"LARGER 2000", false}, {"SMALLER 100", false}}) {
      line(fmt::format("search {} uid {}", query, uid), search(in, query, uid));
    }
    line("store +deleted", store(in, "2", "+", "\\Deleted", false));
    line("store replace", store(in, "3", "", "\\Answered $Work", true));
    line("store -seen", store(in, "1", "-", "\\Seen", false));
    line("store bad op", store(in, "1", "x", "\\Seen", false));
    line("figures after store", figures(in));

    auto work = in.GetFolder(ctx, "Work");
    if (!work) {
      line("open Work", err(work.error()));
      return lines;
    }
    line("copy within quota", status(in.CopyTo(ctx, "1:2", 100, 0, 0, **work, false)));
    // Usage at the quota: both refuse. (Below it, Maildir lets the whole copy through where this
    // storage adds each copied message's size to the usage and stops, the destination unchanged.)
    line("copy over quota", status(in.CopyTo(ctx, "1:3", 100, 100, 0, **work, true)));
    line("copy empty set", status(in.CopyTo(ctx, "7", 0, 0, 0, **work, false)));
    line("Work figures", figures(**work));
    line("Work search", search(**work, "DELETED", false));
    line("expunge", [&] {
      auto nums = in.ExpungeReturnNums(ctx);
      if (!nums) return err(nums.error());
      Strings s;
      for (auto n : *nums) s.push_back(std::to_string(n));
      return join(s);
    }());
    line("figures after expunge", figures(in));
    line("search after expunge", search(in, "ALL", true));
    line("recent after expunge", num(in.CheckRecent(ctx, false)));

    auto sub = in.GetSubscription(ctx);
    if (!sub) {
      line("subscription", err(sub.error()));
      return lines;
    }
    // Maildir subscribes each unset special folder under the empty name; this storage finds no
    // folder row of that name and subscribes nothing. The empty names are left out here.
    auto subscribed = [&] {
      auto names = (*sub)->Subscribed(ctx);
      if (!names) return err(names.error());
      std::erase(*names, "");
      return join(sorted(*names));
    };
    line("subscribed", subscribed());
    line("subscribe", status((*sub)->Subscribe(ctx, "Work")));
    line("subscribed after", subscribed());
    line("unsubscribe", status((*sub)->Unsubscribe(ctx, "Work")));
    line("subscribed at end", subscribed());
    // Each storage words the refusal its own way ("not inbox" and "current folder is not inbox").
    line("not inbox", [&] {
      auto s = (*work)->GetSubscription(ctx);
      return s ? std::string("ok") : std::string("refused");
    }());
    return lines;
  }

  std::filesystem::path dir;
};

TEST_F(BehaviourTableTest, MaildirAndPostgreSQLFoldersAnswerAlike) {
  if (!db) return;
  dir = std::filesystem::temp_directory_path() / fmt::format("vesk-table-{}-{}", getpid(), std::random_device{}());
  std::filesystem::create_directories(dir);
  auto maildirInbox = maildir::mbox::GetInbox(ctx, kMaildirRoot, dir.string(), kDomain);
  ASSERT_TRUE(maildirInbox) << maildirInbox.error().Message();
  const Strings maildirLines = run(**maildirInbox);
  auto pgInbox = inbox();
  ASSERT_TRUE(pgInbox);
  const Strings pgLines = run(*pgInbox);

  ASSERT_EQ(maildirLines.size(), pgLines.size());
  for (size_t i = 0; i < pgLines.size(); ++i) EXPECT_EQ(maildirLines[i], pgLines[i]) << "line " << i;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
