// FETCH on real folders: response texts, \Seen stored before the items, the order of UID and
// FLAGS, and how a walk ends.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"
#include "internal/plugins/mailstorage/imap/message12_test.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"

namespace vesk::types {
void PrintTo(const FetchIterValue& v, std::ostream* os) { *os << "{" << v.Num << ", \"" << v.Res << "\"}"; }
}  // namespace vesk::types

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using Values = std::vector<types::FetchIterValue>;

constexpr std::string_view kMultipart =
    "From: a@example.com\r\n"
    "Subject: two parts\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "one\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "two\r\n"
    "--b--\r\n";

class FetchIterTest : public testfixture::FolderTest {
protected:
  // Every value the FETCH hands over; the error that ended it in `failed`. `keep` says whether to
  // continue after a value.
  Values fetch(folder& f, std::string_view set, std::string_view items, bool uid, Error* failed = nullptr,
               const std::function<bool(const types::FetchIterValue&)>& keep = {}) {
    auto it = f.GetFetchIter(ctx, set, items, uid);
    EXPECT_TRUE(it) << it.error().Message();
    Values out;
    if (!it) return out;
    (*it)([&](const types::FetchIterValue* v, const Error& err) {
      if (err) {
        EXPECT_EQ(v, nullptr);
        if (failed) *failed = err;
        else ADD_FAILURE() << err.Message();
        return false;
      }
      out.push_back(*v);
      return keep ? keep(*v) : true;
    });
    return out;
  }

  Names flagsOf(folder& f, const std::string& mid) {
    auto names = f.getMsgFlagNames(ctx, record(f, mid));
    EXPECT_TRUE(names) << names.error().Message();
    return names ? *names : Names{};
  }
};

TEST_F(FetchIterTest, UidComesFirstInUidMode) {
  auto box = open();
  deliver(*box, msgText("a"), 1700000000, {"\\Flagged"});
  deliver(*box, msgText("b"), 1700000000);
  EXPECT_EQ(fetch(*box, "1:*", "FLAGS", true), (Values{{1, "UID 1 FLAGS (\\Flagged)"}, {2, "UID 2 FLAGS ()"}}));
  // A requested UID keeps its place.
  EXPECT_EQ(fetch(*box, "2", "(FLAGS UID)", true), (Values{{2, "FLAGS () UID 2"}}));
  // By sequence number no UID is added; the numbers are the messages' sequence numbers.
  EXPECT_EQ(fetch(*box, "2,1", "RFC822.SIZE", false), (Values{{1, "RFC822.SIZE 41"}, {2, "RFC822.SIZE 41"}}));
}

TEST_F(FetchIterTest, SeenIsStoredBeforeTheItems) {
  auto box = open();
  const std::string text = msgText("hello");
  const std::string unseen = deliver(*box, text, 1700000000);
  const std::string seen = deliver(*box, text, 1700000000, {"\\Seen"});
  const std::string literal = fmt::format("BODY[] {{{}}}\r\n{}", text.size(), text);

  // PEEK changes nothing.
  EXPECT_EQ(fetch(*box, "1", "BODY.PEEK[]", false), (Values{{1, literal}}));
  EXPECT_EQ(flagsOf(*box, unseen), Names{});

  // Without FLAGS requested, a FLAGS fragment ends the response of the message that became seen,
  // and only of that one.
  EXPECT_EQ(fetch(*box, "1:2", "BODY[]", false), (Values{{1, literal + " FLAGS (\\Seen)"}, {2, literal}}));
  EXPECT_EQ(flagsOf(*box, unseen), Names{"\\Seen"});
  Names expected{unseen + ":2,S", seen + ":2,S"};
  std::ranges::sort(expected);
  EXPECT_EQ(names(dir / "cur"), expected);
  EXPECT_EQ(fetch(*box, "1", "BODY[]", false), (Values{{1, literal}}));
}

TEST_F(FetchIterTest, RequestedFlagsShowSeenAlready) {
  auto box = open();
  deliver(*box, msgText("hello"), 1700000000, {"\\Answered"});
  deliver(*box, msgText("hello"), 1700000000);
  EXPECT_EQ(fetch(*box, "1:*", "(FLAGS BODY[TEXT])", true),
            (Values{{1, "UID 1 FLAGS (\\Answered \\Seen) BODY[TEXT] {7}\r\nhello\r\n"},
                    {2, "UID 2 FLAGS (\\Seen) BODY[TEXT] {7}\r\nhello\r\n"}}));
  // RFC822.TEXT and RFC822 mark as BODY[] does; RFC822.HEADER does not.
  deliver(*box, msgText("x"), 1700000000);
  EXPECT_EQ(fetch(*box, "3", "RFC822.HEADER", false),
            (Values{{3, "RFC822.HEADER {38}\r\nFrom: a@example.com\r\nSubject: test\r\n\r\n"}}));
  EXPECT_EQ(fetch(*box, "3", "(UID RFC822.TEXT)", false), (Values{{3, "UID 3 RFC822.TEXT {3}\r\nx\r\n FLAGS (\\Seen)"}}));
}

// Every handler reads its own view of the message: a second body item still sees the whole
// message, and the stored texts and the record answer beside them.
TEST_F(FetchIterTest, EveryItemReadsTheWholeMessage) {
  auto box = open();
  const std::string mid = deliver(*box, kMultipart, 1700000000, {"\\Seen"});
  const auto got = fetch(*box, "1", "(BODY.PEEK[1] BODY.PEEK[2] BODY[TEXT]<0.7> BODY[HEADER.FIELDS (SUBJECT)] "
                                    "RFC822.SIZE BODY)", false);
  EXPECT_EQ(got, (Values{{1, fmt::format("BODY[1] {{3}}\r\none BODY[2] {{3}}\r\ntwo BODY[TEXT]<0> {{7}}\r\n--b\r\nCo "
                                         "BODY[HEADER.FIELDS (SUBJECT)] {{22}}\r\nSubject: two parts\r\n\r\n "
                                         "RFC822.SIZE {} BODY ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 0)"
                                         "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 0) \"mixed\")",
                                         kMultipart.size())}}));
  auto envelope = box->GetMsgEnvelopeFields(ctx, record(*box, mid));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(fetch(*box, "1", "ENVELOPE", false), (Values{{1, "ENVELOPE " + *envelope}}));
  EXPECT_TRUE(envelope->starts_with("(NIL \"two parts\" ((NIL NIL \"a\" \"example.com\"))")) << *envelope;
}

// ENVELOPE, BODY and BODYSTRUCTURE answer the texts stored for each message; a message whose
// texts are missing gets them built and stored again.
TEST_F(FetchIterTest, StoredTextsAnswer) {
  auto box = open();
  deliver(*box, imap::testdata::Message12(), 837596665);
  deliver(*box, kMultipart, 1700000000);
  auto stored = [&](uint64_t uid) {
    auto info = common::message::ImapMsgInfo{};
    info.Uid = uid;
    auto st = box->GetMsgBodystructure(ctx, info);
    auto env = box->GetMsgEnvelopeFields(ctx, info);
    EXPECT_TRUE(st && env);
    return fmt::format("ENVELOPE {} BODY {} BODYSTRUCTURE {}", *env, st->Body, st->Bodystructure);
  };
  const std::string first = stored(1), second = stored(2);
  ASSERT_NE(first, second);
  const std::string items = "(ENVELOPE BODY BODYSTRUCTURE)";
  EXPECT_EQ(fetch(*box, "1:2", items, false), (Values{{1, first}, {2, second}}));

  // What is stored is what is answered.
  ASSERT_TRUE(box->Index().ExecCached(ctx, "update envelope set data = '(e)' where info_id = 2"));
  ASSERT_TRUE(box->Index().ExecCached(ctx, "update structure set short = '(s)', full = '(f)' where info_id = 2"));
  EXPECT_EQ(fetch(*box, "2", items, false), (Values{{2, "ENVELOPE (e) BODY (s) BODYSTRUCTURE (f)"}}));

  // Missing texts are built from the file and stored again.
  ASSERT_TRUE(box->Index().ExecCached(ctx, "delete from envelope"));
  ASSERT_TRUE(box->Index().ExecCached(ctx, "delete from structure"));
  EXPECT_EQ(fetch(*box, "1:2", items, false), (Values{{1, first}, {2, second}}));
  EXPECT_EQ(rows(box->Index(), "select count(*) from envelope, structure"), (testfixture::Rows{{"4"}}));
}

// The stored texts are read for many UIDs at once. Messages far apart in UID answer their own
// texts, and a message another connection expunges after its texts were read still ends the walk
// when its turn comes.
TEST_F(FetchIterTest, StoredTextsReadAheadAcrossUids) {
  auto box = open();
  auto skipUidsTo = [&](int last) {
    ASSERT_TRUE(box->Index().ExecCached(ctx, "update sqlite_sequence set seq = ? where name = 'info'", {last}));
  };
  deliver(*box, msgText("a"), 1700000000);  // uid 1
  skipUidsTo(300);
  deliver(*box, imap::testdata::Message12(), 837596665);  // uid 301
  const std::string gone = deliver(*box, kMultipart, 1700000000);  // uid 302
  skipUidsTo(5000);
  deliver(*box, msgText("d"), 1700000000);  // uid 5001
  // Marked texts tell an answer read from the index from one built again from the file.
  ASSERT_TRUE(box->Index().ExecCached(ctx, "update envelope set data = '(e' || info_id || ')'"));
  ASSERT_TRUE(box->Index().ExecCached(ctx, "update structure set full = '(s' || info_id || ')'"));
  Values all;
  for (const uint64_t uid : {1, 301, 302, 5001}) {
    all.push_back({all.size() + 1, fmt::format("UID {0} ENVELOPE (e{0}) BODYSTRUCTURE (s{0})", uid)});
  }
  const std::string items = "(ENVELOPE BODYSTRUCTURE)";
  EXPECT_EQ(fetch(*box, "1:*", items, true), all);
  EXPECT_EQ(fetch(*box, "302,5001", items, true), (Values{all[2], all[3]}));

  auto other = open();
  Error failed;
  auto got = fetch(*box, "1:*", items, true, &failed, [&](const types::FetchIterValue& v) {
    if (v.Num == 2) {
      auto info = record(*other, gone);
      EXPECT_TRUE(other->addFlagNamesToMsg(ctx, info, {"\\Deleted"}));
      EXPECT_EQ(other->ExpungeReturnNums(ctx), (std::vector<uint64_t>{3}));
    }
    return true;
  });
  // The message expunged by the other connection is left out; the walk goes on.
  EXPECT_EQ(got, (Values{all[0], all[1], all[3]}));
  EXPECT_EQ(failed, Error());
}

TEST_F(FetchIterTest, ErrorsBeforeTheWalk) {
  auto box = open();
  deliver(*box, msgText("a"), 1700000000);
  // Several items need parentheses.
  auto bad = box->GetFetchIter(ctx, "1", "FLAGS UID", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), imap::errFetchUnknownKW));
  EXPECT_TRUE(common::trace::IsTracedError(bad.error()));
  // A set that selects nothing gives no response and no error.
  EXPECT_EQ(fetch(*box, "7:9", "FLAGS", false), Values{});
  EXPECT_EQ(fetch(*box, "1", "FLAGS", true, nullptr), (Values{{1, "UID 1 FLAGS ()"}}));
}

TEST_F(FetchIterTest, UnreadableMessageEndsTheWalk) {
  auto box = open();
  const std::string first = deliver(*box, msgText("a"), 1700000000);
  const std::string second = deliver(*box, msgText("b"), 1700000000);
  deliver(*box, msgText("c"), 1700000000);

  // The second file disappears after the walk began: it is passed over, the walk goes on.
  Error failed;
  auto got = fetch(*box, "1:*", "FLAGS", false, &failed, [&](const types::FetchIterValue&) {
    fs::remove(record(*box, second).Params["path"]);
    return true;
  });
  EXPECT_EQ(got, (Values{{1, "FLAGS ()"}, {3, "FLAGS ()"}}));
  EXPECT_EQ(failed, Error());

  // A header the reader refuses ends it the same way, \Seen being stored before the reading.
  write(record(*box, first).Params["path"], " folded first line\r\n\r\nbody\r\n");
  failed = Error();
  EXPECT_EQ(fetch(*box, "1", "BODY[]", false, &failed), Values{});
  EXPECT_EQ(failed, imap::errFetchIterMsgError);
  EXPECT_EQ(flagsOf(*box, first), Names{"\\Seen"});
  // Also when no item reads the bytes: the header is still parsed.
  failed = Error();
  EXPECT_EQ(fetch(*box, "1", "(UID FLAGS)", false, &failed), Values{});
  EXPECT_EQ(failed, imap::errFetchIterMsgError);
}

TEST_F(FetchIterTest, FalseFromTheCallbackStops) {
  auto box = open();
  const std::string first = deliver(*box, msgText("a"), 1700000000);
  const std::string second = deliver(*box, msgText("b"), 1700000000);
  int calls = 0;
  auto got = fetch(*box, "1:*", "BODY[TEXT]", false, nullptr, [&](const types::FetchIterValue&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, (Values{{1, "BODY[TEXT] {3}\r\na\r\n FLAGS (\\Seen)"}}));
  EXPECT_EQ(flagsOf(*box, first), Names{"\\Seen"});
  EXPECT_EQ(flagsOf(*box, second), Names{});
}

// The flag table is read once per FETCH; a sign it lacks (a keyword another connection has just
// added) makes it read again, so FLAGS names it.
TEST_F(FetchIterTest, FlagsOfAKeywordAddedDuringTheFetch) {
  auto box = open();
  deliver(*box, msgText("a"), 1700000000, {"\\Seen"});
  const std::string second = deliver(*box, msgText("b"), 1700000000);
  auto sign = flags::GetNextSign(ctx, box->Index());
  ASSERT_TRUE(sign);
  // The second file carries the sign before the table knows it.
  const fs::path path = record(*box, second).Params["path"];
  fs::rename(path, path.string() + *sign);
  auto other = open();
  auto got = fetch(*box, "1:2", "FLAGS", false, nullptr, [&](const types::FetchIterValue&) {
    EXPECT_EQ(other->flagNormalName(ctx, "$Label"), "$Label");
    return true;
  });
  EXPECT_EQ(got, (Values{{1, "FLAGS (\\Seen)"}, {2, "FLAGS ($Label)"}}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
