// SEARCH on real folders: the walk with its batches and errors, and what each criterion matches.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using Batches = std::vector<std::vector<uint64_t>>;
using Nums = std::vector<uint64_t>;
using testfixture::Rows;

constexpr int64_t k19940201 = 760060800;  // 1994-02-01 00:00:00 UTC

class SearchTest : public testfixture::FolderTest {
protected:
  struct Answer {
    Batches batches;
    Error err;
    int errors = 0;
  };

  // Runs the SEARCH; the batches handed over, and the error if one came (counted, since it must
  // come once and last).
  Answer search(folder& f, std::string_view query, bool uid = false, size_t stopAfter = SIZE_MAX) {
    Answer a;
    auto it = f.GetSearchIter(ctx, query, uid);
    if (!it) {
      a.err = it.error();
      return a;
    }
    (*it)([&](std::span<const uint64_t> batch, const Error& err) {
      EXPECT_EQ(a.errors, 0) << "a batch after an error";
      if (err) {
        EXPECT_TRUE(batch.empty());
        a.err = err;
        ++a.errors;
        return false;
      }
      a.batches.emplace_back(batch.begin(), batch.end());
      return a.batches.size() < stopAfter;
    });
    return a;
  }
  // The matching numbers of a SEARCH that must succeed, zeros left out.
  Nums matches(folder& f, std::string_view query, bool uid = false) {
    const Answer a = search(f, query, uid);
    EXPECT_FALSE(a.err) << query << ": " << a.err.Message();
    Nums out;
    for (const auto& b : a.batches) {
      for (uint64_t n : b) {
        if (n != 0) out.push_back(n);
      }
    }
    return out;
  }
  static std::string msg(std::string_view header, std::string_view body) {
    return fmt::format("{}\r\n\r\n{}", header, body);
  }
};

TEST_F(SearchTest, OneEntryPerMessageInOneBatch) {
  auto box = open();
  deliver(*box, msg("Subject: Hello World", "a\r\n"), k19940201, {"\\Seen"});
  deliver(*box, msg("Subject: Re: Hello World", "b\r\n"), k19940201);
  deliver(*box, msg("Subject: Other", "c\r\n"), k19940201);
  const Answer a = search(*box, "UNSEEN SUBJECT \"hello world\"");
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.batches, (Batches{{0, 2, 0}}));
  // An empty folder hands over nothing at all.
  auto empty = open(dir / ".Empty", "Empty");
  const Answer none = search(*empty, "ALL");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.batches, Batches{});
}

TEST_F(SearchTest, BatchesOf4000ThenTheRest) {
  auto box = open();
  // Rows and files made directly: delivering 4001 messages one by one takes long.
  ASSERT_TRUE(box->Index().Exec(ctx, "begin"));
  for (int i = 0; i < 4001; ++i) {
    const std::string mid = fmt::format("{}.{}.host", 1700000000 + i, i);
    write(dir / "cur" / (mid + ":2,"), "x: y\r\n\r\nz\r\n");
    ASSERT_TRUE(box->Index().Exec(ctx, "insert into info (mid, time, size) values (?, ?, 11)", {mid, int64_t{1700000000} + i}));
  }
  ASSERT_TRUE(box->Index().Exec(ctx, "commit"));
  const Answer a = search(*box, "ALL");
  EXPECT_FALSE(a.err);
  ASSERT_EQ(a.batches.size(), 2u);
  EXPECT_EQ(a.batches[0].size(), 4000u);
  EXPECT_EQ(a.batches[0][3999], 4000u);
  EXPECT_EQ(a.batches[1], Nums{4001});
  // A consumer that stops after the first batch gets nothing more, not even the rest.
  EXPECT_EQ(search(*box, "ALL", false, 1).batches.size(), 1u);
}

TEST_F(SearchTest, UidModeAnswersUids) {
  auto box = open();
  for (int i = 1; i <= 9; ++i) deliver(*box, msg("Subject: s", "b\r\n"), k19940201, i == 3 || i == 5 || i == 9 ? Names{} : Names{"\\Deleted"});
  ASSERT_EQ(box->ExpungeReturnNums(ctx), (Nums{1, 2, 4, 6, 7, 8}));
  ASSERT_EQ(box->GetUidNext(ctx), 10u);
  EXPECT_EQ(search(*box, "UID 5:*", true).batches, (Batches{{0, 5, 9}}));
  EXPECT_EQ(search(*box, "UID 5:*", false).batches, (Batches{{0, 2, 3}}));
  EXPECT_EQ(search(*box, "2:3", true).batches, (Batches{{0, 5, 9}}));
}

TEST_F(SearchTest, ParseErrorsComeFromGetSearchIter) {
  auto box = open();
  deliver(*box, msg("Subject: s", "b\r\n"), k19940201);
  for (const auto& [query, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"OR SEEN", "invalid search query string"},
           {"FOO", "unknown kw"},
           {"ON 31-Feb-1994", "invalid date \"31-Feb-1994\""},
           {"LARGER x", "invalid number \"x\""}}) {
    const Answer a = search(*box, query);
    ASSERT_TRUE(a.err) << query;
    EXPECT_EQ(testsupport::testmail::Msg(a.err), want) << query;
    EXPECT_EQ(a.errors, 0) << query;
  }
}

// Texts as real mail carries them: encoded words in other character sets and an unknown one,
// a quoted text with its blanks, a Base64 body with stray characters, an embedded message.
TEST_F(SearchTest, DecodingAndEmbeddedMessages) {
  auto box = open();
  deliver(*box,
          msg("Subject: =?windows-1251?b?z/Do4uXy?= =?x-unknown?q?kept?= =?utf-8?q?d=C3=A9j=C3=A0?=  two",
              "aGVs bG8g*d29y\r\nbGQ=\r\n")
              .insert(0, "Content-Transfer-Encoding: base64\r\n"),
          k19940201);
  deliver(*box,
          msg("Subject: outer\r\nContent-Type: multipart/mixed; boundary=b",
              "--b\r\nContent-Type: Message/RFC822\r\n\r\nFrom: inner@example.org\r\n\r\nwombat\r\n--b--\r\n"),
          k19940201);
  const std::vector<std::pair<std::string_view, Nums>> cases = {
      {"SUBJECT привет", {1}},
      {"SUBJECT kept", {1}},
      {"SUBJECT déjà", {1}},
      {"SUBJECT \"déjà  two\"", {1}},
      {"SUBJECT \"déjà two\"", {}},
      {"BODY \"hello world\"", {1}},
      {"BODY wombat", {2}},
      {"TEXT wombat", {2}},
      {"TEXT inner@example.org", {2}},
      {"BODY inner@example.org", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(matches(*box, query), want) << query;
}

// The criteria over three messages, with the sequence numbers each selects.
TEST_F(SearchTest, WhatEachCriterionMatches) {
  auto box = open();
  // 1: encoded Subject, a Date two hours west of UTC (2 Feb 01:30 UTC), seen.
  deliver(*box,
          msg("From: Alice <alice@example.com>\r\nTo: bob@example.com\r\n"
              "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= there\r\nDate: Tue, 1 Feb 1994 23:30:00 -0200",
              "Hello Body world\r\n"),
          k19940201 + 12 * 3600, {"\\Seen"});
  // 2: no Date; a quoted-printable text part, a base64 HTML part and a binary part.
  deliver(*box,
          msg("From: dave@example.com\r\nSubject: Re: Hello World\r\nCc: Carol <carol@example.com>\r\n"
              "Content-Type: multipart/mixed; boundary=XX",
              "--XX\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
              "caf=C3=A9 needle\r\n"
              "--XX\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPGI+U2Vjb25kPC9iPg==\r\n"
              "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "c2VjcmV0YmluYXJ5\r\n--XX--\r\n"),
          k19940201 + 86400, {"\\Flagged", "\\Answered"});
  // 3: no Subject, a header field of our own, a Date at midnight UTC.
  deliver(*box, msg("From: eve@example.com\r\nX-Custom: STRAßE Value\r\nDate: Wed, 2 Feb 1994 00:00:00 +0000", "plain\r\n"),
          k19940201 - 1);
  struct Case {
    std::string_view query;
    Nums want;
  };
  const Case cases[] = {
      {"ALL", {1, 2, 3}},
      // Flags from the file names.
      {"SEEN", {1}},
      {"OLD", {1}},
      {"UNSEEN", {2, 3}},
      {"NEW", {2, 3}},
      {"FLAGGED ANSWERED", {2}},
      {"UNANSWERED", {1, 3}},
      {"DELETED", {}},
      {"UNDRAFT", {1, 2, 3}},
      {"KEYWORD \\seen", {1}},
      // Sets, groups and operators.
      {"2:3", {2, 3}},
      {"*:2", {2, 3}},
      {"NOT 2", {1, 3}},
      {"UID 2", {2}},
      {"()", {}},
      {"NOT ()", {1, 2, 3}},
      {"(SEEN FLAGGED)", {}},
      {"OR SEEN FLAGGED", {1, 2}},
      {"NOT (OR SEEN FLAGGED)", {3}},
      // Internal dates by UTC days.
      {"ON 1-Feb-1994", {1}},
      {"on 01-feb-1994", {1}},
      {"BEFORE 1-Feb-1994", {3}},
      {"SINCE 2-Feb-1994", {2}},
      {"ON 31-Jan-1994", {3}},
      // Sent dates from the Date field, the zone applied; no Date field matches none of them.
      {"SENTON 2-Feb-1994", {1, 3}},
      {"SENTBEFORE 2-Feb-1994", {}},
      {"SENTSINCE 2-Feb-1994", {1, 3}},
      {"SENTSINCE 1-Jan-1970", {1, 3}},
      {"NOT SENTSINCE 1-Jan-1970", {2}},
      // Header fields: encoded words decoded, simple case folding, the empty text.
      {"SUBJECT привет", {1}},
      {"SUBJECT \"ПРИВЕТ there\"", {1}},
      {"SUBJECT \"hello world\"", {2}},
      {"SUBJECT \"\"", {1, 2}},
      {"FROM ALICE", {1}},
      {"TO bob", {1}},
      {"CC carol", {2}},
      {"BCC example", {}},
      {"HEADER x-custom \"straße value\"", {3}},
      {"HEADER X-CUSTOM \"\"", {3}},
      {"HEADER X-Custom strasse", {}},
      // Bodies: decoded text parts only.
      {"BODY hello", {1}},
      {"BODY CAFÉ", {2}},
      {"BODY second", {2}},
      {"BODY secretbinary", {}},
      {"BODY alice", {}},
      {"OR BODY nothing BODY needle", {2}},
      {"OR BODY needle BODY hello", {1, 2}},
      {"BODY needle BODY café", {2}},
      // TEXT: header values, then the body; field names are not searched.
      {"TEXT alice", {1}},
      {"TEXT needle", {2}},
      {"TEXT x-custom", {}},
      {"TEXT value", {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(*box, c.query), c.want) << c.query;
}

TEST_F(SearchTest, SizesCompareStrictly) {
  auto box = open();
  const std::string hundred = msg("Subject: s", std::string(100 - 14, 'x'));
  ASSERT_EQ(hundred.size(), 100u);
  deliver(*box, hundred, k19940201);
  EXPECT_EQ(matches(*box, "LARGER 100"), Nums{});
  EXPECT_EQ(matches(*box, "SMALLER 100"), Nums{});
  EXPECT_EQ(matches(*box, "LARGER 99 SMALLER 101"), Nums{1});
}

TEST_F(SearchTest, UnknownKeywordsAreNotAdded) {
  auto box = open();
  deliver(*box, msg("Subject: s", "a\r\n"), k19940201, {"$Junk"});
  deliver(*box, msg("Subject: s", "b\r\n"), k19940201);
  const Rows before = rows(box->Index(), "select sign, name from flags order by sign");
  EXPECT_EQ(matches(*box, "KEYWORD $JUNK"), Nums{1});
  EXPECT_EQ(matches(*box, "UNKEYWORD $junk"), Nums{2});
  EXPECT_EQ(matches(*box, "KEYWORD NeverSeen"), Nums{});
  EXPECT_EQ(matches(*box, "UNKEYWORD NeverSeen"), (Nums{1, 2}));
  EXPECT_EQ(rows(box->Index(), "select sign, name from flags order by sign"), before);
  EXPECT_EQ(rows(box->Index(), "select count(*) from flags where name = 'NeverSeen'"), (Rows{{"0"}}));
}

TEST_F(SearchTest, RecentComesFromTheFolderObject) {
  auto box = open();
  deliver(*box, msg("Subject: s", "a\r\n"), k19940201);
  const std::string mid = deliver(*box, msg("Subject: s", "b\r\n"), k19940201);
  EXPECT_EQ(matches(*box, "RECENT"), Nums{});
  // A file modified after the opening joins the recent set at the next look.
  const fs::path file = record(*box, mid).Params.at("path");
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_EQ(box->CheckRecent(ctx, false), 1u);
  EXPECT_EQ(matches(*box, "RECENT"), Nums{2});
  EXPECT_EQ(matches(*box, "NOT RECENT"), Nums{1});
}

TEST_F(SearchTest, AFileGoneBeforeTheWalkEndsItWhenItsContentIsNeeded) {
  auto box = open();
  deliver(*box, msg("Subject: s", "a\r\n"), k19940201, {"\\Seen"});
  const std::string gone = deliver(*box, msg("Subject: s", "b\r\n"), k19940201, {"\\Seen"});
  deliver(*box, msg("Subject: s", "c\r\n"), k19940201);
  auto body = box->GetSearchIter(ctx, "BODY b", false);
  auto flags = box->GetSearchIter(ctx, "SEEN", false);
  ASSERT_TRUE(body && flags);
  const std::string path = record(*box, gone).Params.at("path");
  fs::remove(path);
  Batches batches;
  std::vector<std::string> errors;
  (*body)([&](std::span<const uint64_t> b, const Error& err) {
    if (err) errors.push_back(err.Message());
    else batches.emplace_back(b.begin(), b.end());
    return true;
  });
  EXPECT_EQ(batches, Batches{});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
  // Flags need no file: the walk passes over the missing content.
  batches.clear();
  (*flags)([&](std::span<const uint64_t> b, const Error& err) {
    EXPECT_FALSE(err);
    batches.emplace_back(b.begin(), b.end());
    return true;
  });
  EXPECT_EQ(batches, (Batches{{1, 2, 0}}));
}

// Header criteria read each file's header block alone; what they answer and how a file that cannot
// be read ends the walk are those of the whole view (which BODY opens).
TEST_F(SearchTest, HeaderCriteriaReadTheHeaderAloneWithTheViewsAnswersAndErrors) {
  auto box = open();
  deliver(*box, msg("Subject: =?utf-8?q?Caf=C3=A9?= report\r\nDate: Tue, 1 Feb 1994 10:00:00 +0000", "x\r\n"), k19940201);
  deliver(*box, msg("Subject: other\r\nSubject: second CAFÉ\r\nX-Tag: a\r\n b", "café\r\n"), k19940201);
  const std::string broken = deliver(*box, msg("Subject: s", "y\r\n"), k19940201);
  const std::string gone = deliver(*box, msg("Subject: s", "z\r\n"), k19940201);
  // One field named twice in a tree, a second field of one name, a folded value, the Date field.
  EXPECT_EQ(matches(*box, "SUBJECT café", false), (Nums{1, 2}));
  EXPECT_EQ(matches(*box, "SUBJECT café NOT SUBJECT report", false), Nums{2});
  EXPECT_EQ(matches(*box, "HEADER x-tag \"a b\"", false), Nums{2});
  EXPECT_EQ(matches(*box, "OR SENTON 1-Feb-1994 SUBJECT second", false), (Nums{1, 2}));

  // A header that begins with a folded line, then a file gone: each ends the walk, with the view's error
  // (its trace lines apart, which name the functions).
  const auto cause = [](const std::string& m) { return m.substr(0, m.find("\n\nTRACE")); };
  const std::string path = record(*box, broken).Params.at("path");
  std::ofstream(path, std::ios::binary | std::ios::trunc)  << " folded first line\r\n\r\nbody\r\n";
  for (const std::string& query : {std::string("SUBJECT s"), std::string("SENTBEFORE 1-Jan-2000")}) {
    const Answer header = search(*box, query);
    const Answer view = search(*box, "OR BODY nothing " + query);
    ASSERT_TRUE(header.err && view.err) << query;
    EXPECT_EQ(cause(header.err.Message()), cause(view.err.Message())) << query;
    EXPECT_EQ(header.batches, view.batches) << query;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "Subject: s\r\n\r\ny\r\n";
  const std::string gonePath = record(*box, gone).Params.at("path");
  auto header = box->GetSearchIter(ctx, "SUBJECT s", false);
  auto view = box->GetSearchIter(ctx, "OR BODY nothing SUBJECT s", false);
  ASSERT_TRUE(header && view);
  fs::remove(gonePath);
  std::vector<std::string> errors;
  for (auto* it : {&*header, &*view}) {
    (*it)([&](std::span<const uint64_t>, const Error& err) {
      if (err) errors.push_back(err.Message());
      return true;
    });
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(cause(errors[0]), cause(errors[1]));
  EXPECT_NE(errors[0].find(gonePath), std::string::npos) << errors[0];
}

TEST_F(SearchTest, AZeroUidEndsTheWalk) {
  auto box = open();
  const std::string mid = deliver(*box, msg("Subject: s", "a\r\n"), k19940201);
  deliver(*box, msg("Subject: s", "b\r\n"), k19940201);
  // Only a damaged index holds one: written with the foreign keys off.
  ASSERT_TRUE(box->Index().Exec(ctx, "PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(box->Index().Exec(ctx, "update num_uid_map set uid = 0 where num = 1"));
  ASSERT_TRUE(box->Index().Exec(ctx, "update info set uid = 0 where mid = ?", {mid}));
  ASSERT_TRUE(box->Index().Exec(ctx, "PRAGMA foreign_keys = ON"));
  const Answer a = search(*box, "ALL");
  EXPECT_EQ(a.batches, Batches{});
  ASSERT_EQ(a.errors, 1);
  EXPECT_EQ(testsupport::testmail::Msg(a.err), "zero uid");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
