// Bad input from a client, one table of cases run on the Maildir storage's INBOX and on this
// storage's, each answer checked exactly: message sets outside the RFC 3501 grammar, malformed
// partial ranges and part numbers, and flags that could not be answered inside a FETCH flag list.
// A refused request changes nothing: the flags of every message are read back afterwards and must
// still form a valid flag list.
#include <filesystem>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/common/format/format.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

constexpr std::string_view kMaildirRoot = "plugins|2|maildirStorage";
// The header takes 43 octets with its blank line and the body 15, 58 in all. The partial ranges in
// the fetch table are chosen against these sizes, so changing the text means recomputing them.
const std::string kMessage = "From: a@example.org\r\nSubject: bad input\r\n\r\nHello, world.\r\n";

// Builds an IMAP literal, whose count is in octets: lit("BODY[]<0>", "From") gives "BODY[]<0>
// {4}", CRLF, "From". The doubled braces are fmt's escape for a single one.
std::string lit(std::string_view label, std::string_view text) {
  return fmt::format("{} {{{}}}\r\n{}", label, text.size(), text);
}

// RFC 3501 flag-list: "(" [flag *(SP flag)] ")", flag a system flag (\Recent is one a server may
// answer) or an atom.
bool validFlagList(std::string_view fragment) {
  // The atom class leaves out space, double quote, percent, parentheses, asterisk, backslash,
  // closing bracket and opening brace. A backslash is therefore accepted only in front of one of
  // the six system names, which match in any letter case.
  static const std::string flag = R"((?:\\(?i:Answered|Flagged|Deleted|Seen|Draft|Recent)|[\x21\x23\x24\x26\x27\x2b-\x5b\x5e-\x7a\x7c-\x7e]+))";
  static const re2::RE2 re(fmt::format(R"(FLAGS \(({0}(?: {0})*)?\))", flag));
  return re2::RE2::FullMatch(fragment, re);
}

// The helpers flatten each answer, or its error, into one string, so a table row needs a single
// expected text and a failure shows the whole answer.
class BadInputTableTest : public FolderTest {
protected:
  // dir stays empty when the test returns early for want of a database, and then there is nothing
  // to remove.
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    FolderTest::TearDown();
  }

  static std::string err(const Error& e) { return "error: " + Text(e); }

  // A refusal may come from GetFetchIter itself or through the callback; both end up in the
  // returned string. A set that names no message gives "".
  std::string fetch(types::ImapFolder& f, std::string_view set, std::string_view items) {
    auto it = f.GetFetchIter(ctx, set, items, false);
    if (!it) return err(it.error());
    Strings out;
    (*it)([&](const types::FetchIterValue* v, const Error& e) {
      if (e) out.push_back(err(e));
      if (v) out.push_back(std::to_string(v->Num) + " " + v->Res);
      return true;
    });
    return fmt::format("{}", fmt::join(out, " | "));
  }
  std::string store(types::ImapFolder& f, std::string_view set, std::string_view op, std::string_view flags) {
    auto it = f.GetStoreIter(ctx, set, op, flags, false, false);
    if (!it) return err(it.error());
    Strings out;
    (*it)([&](const types::StoreIterValue* v, const Error& e) {
      if (e) out.push_back(err(e));
      if (v) out.push_back(std::to_string(v->Num) + " " + v->Res);
      return true;
    });
    return fmt::format("{}", fmt::join(out, " | "));
  }
  std::string search(types::ImapFolder& f, std::string_view query) {
    auto it = f.GetSearchIter(ctx, query, false);
    if (!it) return err(it.error());
    Strings out;
    (*it)([&](std::span<const uint64_t> batch, const Error& e) {
      if (e) out.push_back(err(e));
      for (auto n : batch) {
        // Maildir batches hold 0 for a message that did not match, so a batch of 1, 0, 3 reads as
        // "1 3" and both storages can share one expected text.
        if (n != 0) out.push_back(std::to_string(n));
      }
      return true;
    });
    return fmt::format("{}", fmt::join(out, " "));
  }
  std::string append(types::ImapFolder& f, const Strings& flags) {
    auto rw = f.GetReaderWriterForNewMessage(ctx);
    if (!rw) return err(rw.error());
    (void)(*rw)->Write(kMessage);
    (*rw)->SetFlags(flags);
    // The outcome is kept in added so that the reader-writer gets closed whether or not the
    // message was accepted.
    auto added = f.AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1'600'000'000));
    (void)(*rw)->Close();
    return added ? "ok" : err(added.error());
  }

  // Runs every case on `in`, which holds no message yet.
  void run(types::ImapFolder& in, std::string_view storage) {
    SCOPED_TRACE(storage);
    // These become messages 1 and 2 with UIDs 1 and 2, which every table below counts on. A failed
    // ASSERT leaves only run, so the other storage is still tried.
    ASSERT_EQ(append(in, {"\\Seen", "$Label1"}), "ok");
    ASSERT_EQ(append(in, {}), "ok");
    const std::string badSet = "error: invalid message set";
    const std::string badBody = "error: fetch. unknown body param";

    // The valid rows mark the edges of a partial range. With a 15-octet body, offset 15 is exactly
    // the end and gives an empty literal, {0}, while offset 16 lies past it and gives an empty
    // quoted string. Offsets 500 and 300 lie past the 58-octet message and its 43-octet header in
    // the same way.
    const struct {
      std::string_view set, items;
      std::string want;
    } fetches[] = {
        {"", "UID", badSet},
        {" ", "UID", badSet},
        {"a", "UID", badSet},
        {"-1", "UID", badSet},
        {"1.5", "UID", badSet},
        {"0", "UID", badSet},
        {"1,0", "UID", badSet},
        {"0:*", "UID", badSet},
        {"1,,2", "UID", badSet},
        {"1:2:3", "UID", badSet},
        {"01", "UID", badSet},
        {"1:*", "UID", "1 UID 1 | 2 UID 2"},
        {"5", "UID", ""},  // a valid set above the count names nothing
        {"1", "BODY.PEEK[]<1>", badBody},
        {"1", "BODY.PEEK[]<-1.5>", badBody},
        {"1", "BODY.PEEK[]<1.>", badBody},
        {"1", "(BODY.PEEK[TEXT]<0.5 UID)", badBody},
        {"1", "BODY.PEEK[0]", badBody},
        {"1", "BODY.PEEK[1.0]", badBody},
        {"1", "BODY.PEEK[0.TEXT]", badBody},
        {"1", "FLAGS[]<1>", "error: fetch. unexpected param"},
        {"1", "BODY.PEEK[]<0.4>", "1 " + lit("BODY[]<0>", "From")},
        {"1", "BODY.PEEK[]<500.10>", "1 BODY[]<500> \"\""},
        {"1", "BODY.PEEK[TEXT]<15.10>", "1 " + lit("BODY[TEXT]<15>", "")},
        {"1", "BODY.PEEK[TEXT]<16.10>", "1 BODY[TEXT]<16> \"\""},
        {"1", "BODY.PEEK[HEADER]<300.1>", "1 BODY[HEADER]<300> \"\""},
    };
    for (const auto& c : fetches) EXPECT_EQ(fetch(in, c.set, c.items), c.want) << c.set << " " << c.items;

    // One bad name refuses the whole list: "$Ok \Unknown" must not leave $Ok on message 2, and the
    // replacement "\Seen *" must not take $Label1 from message 1. \Recent is refused here although
    // a server may answer it. Only the last row changes anything, giving message 2 the \Flagged
    // expected at the end.
    const struct {
      std::string_view set, op, flags;
      std::string want;
    } stores[] = {
        {"0", "+", "\\Flagged", badSet},
        {"a", "+", "\\Flagged", badSet},
        {"", "", "\\Flagged", badSet},
        {"1:2:3", "-", "\\Seen", badSet},
        {"1", "+", "(", "error: invalid flag: \"(\""},
        {"1", "+", ")", "error: invalid flag: \")\""},
        {"1", "+", "{3}", "error: invalid flag: \"{3}\""},
        {"1:*", "", "\\Seen *", "error: invalid flag: \"*\""},
        {"1", "+", "\"q\"", "error: invalid flag: \"\\\"q\\\"\""},
        {"1", "+", "\\Recent", "error: invalid flag: \"\\\\Recent\""},
        {"2", "+", "$Ok \\Unknown", "error: invalid flag: \"\\\\Unknown\""},
        {"2", "-", "\\Seen \\Unknown", "error: invalid flag: \"\\\\Unknown\""},
        {"2", "+", "\\Flagged", "2 FLAGS (\\Flagged)"},
    };
    for (const auto& c : stores) EXPECT_EQ(store(in, c.set, c.op, c.flags), c.want) << c.set << " " << c.flags;

    // The valid \Seen comes first, so a check that stopped at the first flag would be caught.
    for (const std::string bad : {"(", ")", "{3}", "*", "\"q\"", "\\Recent", "\\Unknown"}) {
      EXPECT_EQ(append(in, {"\\Seen", bad}), "error: invalid flag: " + common::format::Quote(bad)) << bad;
    }
    EXPECT_EQ(fetch(in, "1:*", "UID"), "1 UID 1 | 2 UID 2") << "a refused APPEND stores no message";

    EXPECT_EQ(search(in, "0"), badSet);
    EXPECT_EQ(search(in, "UID 1,,2"), badSet);
    // A valid set still works after the refusals, which shows that the errors above come from the
    // sets themselves.
    EXPECT_EQ(search(in, "1:2"), "1 2");

    ASSERT_TRUE(in.AddFolder(ctx, "Work"));
    auto work = in.GetFolder(ctx, "Work");
    ASSERT_TRUE(work) << work.error().Message();
    // Zero is refused as the end of a range too, and a trailing comma counts as an empty element.
    for (std::string_view set : {"0", "x", "1:0", "1,"}) {
      const auto st = in.CopyTo(ctx, set, 0, 0, 0, **work, false);
      EXPECT_EQ(st ? std::string("ok") : err(st.error()), badSet) << set;
    }
    EXPECT_EQ(fetch(**work, "1:*", "UID"), "") << "a refused COPY copies nothing";

    // Every message's flags stayed what the valid requests made them, and read as a flag list.
    const std::string flags = fetch(in, "1:*", "FLAGS");
    // The expected names are in byte order, where "$" sorts before the backslash, to match the
    // sort below.
    for (const auto& [num, want] : std::vector<std::pair<int, Strings>>{{1, {"$Label1", "\\Seen"}}, {2, {"\\Flagged"}}}) {
      const auto at = flags.find(fmt::format("{} FLAGS (", num));
      ASSERT_NE(at, std::string::npos) << flags;
      // Skips the one-digit number and its space and keeps everything through the closing
      // parenthesis. A message number of two digits would need a larger offset than 2.
      const std::string fragment = flags.substr(at + 2, flags.find(')', at) - at - 1);
      EXPECT_TRUE(validFlagList(fragment)) << fragment;
      // Drops the 7 characters of "FLAGS (" and the final parenthesis: "FLAGS (\Flagged)" has 16
      // characters, leaving the 8 of "\Flagged".
      std::string inner = fragment.substr(7, fragment.size() - 8);
      Strings names;
      for (size_t sp = 0; !inner.empty(); inner = sp == std::string::npos ? "" : inner.substr(sp + 1)) {
        sp = inner.find(' ');
        names.push_back(inner.substr(0, sp));
      }
      // The order of flag names is each storage's own, so it is evened out before comparing.
      std::ranges::sort(names);
      EXPECT_EQ(names, want) << fragment;
    }
  }

  std::filesystem::path dir;
};

// Tests the checker itself, as a pattern that accepted too much would make the flag checks in run
// meaningless. The last two bad lists cover spacing: a lone space holds no flag, and two flags are
// parted by exactly one.
TEST(FlagListGrammar, TellsValidListsFromBrokenOnes) {
  for (std::string_view ok : {"FLAGS ()", "FLAGS (\\Seen)", "FLAGS (\\Recent $Label1 \\draft)"}) {
    EXPECT_TRUE(validFlagList(ok)) << ok;
  }
  for (std::string_view bad : {"FLAGS ({3})", "FLAGS (()", "FLAGS (\\Unknown)", "FLAGS (\"q\")", "FLAGS (*)",
                               "FLAGS ( )", "FLAGS (a  b)"}) {
    EXPECT_FALSE(validFlagList(bad)) << bad;
  }
}

TEST_F(BadInputTableTest, RefusedAlikeByBothStorages) {
  // Without a database the Maildir half is not run either.
  if (!db) return;
  // The process id and a random number keep simultaneous runs out of each other's directory. The
  // path is stored in the fixture before the directory is created, so TearDown removes it even if
  // a later ASSERT ends the test.
  dir = std::filesystem::temp_directory_path() / fmt::format("vesk-bad-input-{}-{}", getpid(), std::random_device{}());
  std::filesystem::create_directories(dir);
  auto maildirInbox = maildir::mbox::GetInbox(ctx, kMaildirRoot, dir.string(), kDomain);
  ASSERT_TRUE(maildirInbox) << maildirInbox.error().Message();
  run(**maildirInbox, "Maildir");
  auto pgInbox = inbox();
  ASSERT_TRUE(pgInbox);
  run(*pgInbox, "PostgreSQL");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
