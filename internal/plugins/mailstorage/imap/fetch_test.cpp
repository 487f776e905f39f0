#include "internal/plugins/mailstorage/imap/fetch.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/helpers/strings.hpp"

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/message12_test.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"

namespace vesk::plugins::mailstorage::imap {
namespace {

namespace journal = common::journal;

// Messages are stored with CRLF line ends.
using common::helpers::BytesCrlfs;

// Answers fixed texts, as a folder answers the ones it stored.
class FakeFolder final : public FetchFolder {
public:
  Result<types::MsgBodystructure> GetMsgBodystructure(const Context&, const common::message::ImapMsgInfo& info) override {
    if (fail) return Fail(NewError("index gone"));
    return types::MsgBodystructure{"(body " + std::to_string(info.Uid) + ")", "(bodystructure)"};
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, const common::message::ImapMsgInfo&) override {
    if (fail) return Fail(NewError("index gone"));
    return std::string("(envelope)");
  }
  Result<std::vector<std::string>> GetMsgFlagNames(const Context&, const common::message::ImapMsgInfo&) override {
    if (fail) return Fail(NewError("index gone"));
    return std::vector<std::string>{"\\Seen", "\\Flagged"};
  }
  bool fail = false;
};

class FetchTest : public testing::Test {
protected:
  void SetUp() override {
    saved_ = journal::Current();
    journal::Configure({.targetType = 0, .debug = true});
    journal::SetJournalWriter([this](int, const std::string& msg) { logged_.push_back(msg); });
  }
  void TearDown() override {
    journal::SetJournalWriter(nullptr);
    journal::Configure(saved_);
  }

  Result<FetchChain> Parse(std::string_view query, const FetchOptions& options = {}) {
    return fetchGenChainConstruct(Context::Background(), query, &folder_, options);
  }

  // The fragments of `query` for one message, joined by single spaces.
  std::string Fetch(std::string_view query, std::string_view message, const common::message::ImapMsgInfo& info = {}) {
    auto chain = Parse(query);
    if (!chain) return "parse error: " + chain.error().Message();
    std::string out;
    for (const auto& h : *chain) {
      auto r = h->Result(Context::Background(), FetchMessage{info, message});
      if (!r) return "error: " + common::trace::UnTrace(r.error()).Message();
      if (!out.empty()) out += ' ';
      out += *r;
    }
    return out;
  }

  FakeFolder folder_;
  journal::Settings saved_;
  std::vector<std::string> logged_;
};

TEST_F(FetchTest, ParseErrors) {
  const struct {
    const char* query;
    const Error& err;
  } cases[] = {
      {"", errFetchUnknownKW},
      {"NOTHING", errFetchUnknownKW},
      {"(ALL UID)", errFetchUnknownKW},  // macros only alone
      {"FLAGS UID", errFetchUnknownKW},  // several items need parentheses
      {"(FLAGS UID", errFetchUnknownKW},
      {" (FLAGS UID)", errFetchUnknownKW},  // not trimmed
      {"RFC822.FOO", errFetchUnknownKW},
      {"UID[1]", errFetchUnexpectedKWParam},
      {"FLAGS[]<0.5>", errFetchUnexpectedKWParam},
      {"ENVELOPE[HEADER]", errFetchUnexpectedKWParam},
      {"BODY[MIME]", errFetchMimeOnlyForPart},
      {"BODY[HEADER.FIELDS]", errFetchNoHeaders},
      {"BODY[TEXT (X)]", errFetchUnexpectedHeaders},
      {"BODY[HEADER (X)]", errFetchUnexpectedHeaders},
      {"BODY[FOO]", errFetchUnknownBodyParam},
      {"BODY[1.FOO]", errFetchUnknownBodyParam},
      {"BODY.PEEK[TEXTS]", errFetchUnknownBodyParam},
      // A part number too large for any part never reads as no number (the whole message).
      {"BODY[99999999999999999999]", errFetchUnknownBodyParam},
      {"BODY.PEEK[1.99999999999999999999]<0.10>", errFetchUnknownBodyParam},
      {"BODY[99999999999999999999.HEADER]", errFetchUnknownBodyParam},
      {"BODY[2.99999999999999999999.MIME]", errFetchUnknownBodyParam},
      {"BODY[99999999999999999999.TEXT]", errFetchUnknownBodyParam},
      // Parts are numbered from 1: part 0 is no part, not the body.
      {"BODY[0]", errFetchUnknownBodyParam},
      {"BODY.PEEK[1.0]", errFetchUnknownBodyParam},
      {"BODY[0.TEXT]", errFetchUnknownBodyParam},
      {"BODY[2.0.MIME]", errFetchUnknownBodyParam},
      // A partial range is <origin.length> whole; anything else behind the brackets is refused
      // rather than left out (which answered the whole body).
      {"BODY[]<1>", errFetchUnknownBodyParam},
      {"BODY[]<-1.5>", errFetchUnknownBodyParam},
      {"BODY.PEEK[TEXT]<1.>", errFetchUnknownBodyParam},
      {"BODY[]<>", errFetchUnknownBodyParam},
      {"BODY[]<1.2", errFetchUnknownBodyParam},
      {"(BODY[1]<0.5.6> UID)", errFetchUnknownBodyParam},
      {"FLAGS[]<1>", errFetchUnexpectedKWParam},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.query);
    ASSERT_FALSE(r.has_value()) << c.query;
    EXPECT_TRUE(Is(r.error(), c.err)) << c.query << ": " << r.error().Message();
    EXPECT_FALSE(common::trace::IsTracedError(r.error())) << c.query;
  }
  const std::pair<const Error*, const char*> texts[] = {
      {&errFetchUnknownKW, "fetch. unknown kw"},
      {&errFetchUnexpectedKWParam, "fetch. unexpected param"},
      {&errFetchUnknownBodyParam, "fetch. unknown body param"},
      {&errFetchUnexpectedHeaders, "fetch. unexpected headers"},
      {&errFetchNoHeaders, "fetch. no headers"},
      {&errFetchMimeOnlyForPart, "fetch. mime only for part"},
      {&errFetchIterMsgError, "fetch iter. msg error"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err->Message(), text);

  logged_.clear();
  ASSERT_FALSE(Parse("(FLAGS rfc822.foo)").has_value());
  EXPECT_EQ(logged_, std::vector<std::string>{"[DEBUG] unknown FETCH Kw: RFC822.FOO"});
  logged_.clear();
  ASSERT_FALSE(Parse("BODY[1.99999999999999999999]").has_value());
  EXPECT_EQ(logged_,
            std::vector<std::string>{"[DEBUG] part number 99999999999999999999 of 1.99999999999999999999 cannot be read"});
  // The largest number that fits is read as a number: it names no part.
  EXPECT_TRUE(Parse("BODY[9223372036854775807]").has_value());

  auto big = Parse("BODY[]<99999999999999999999.1>");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "parsing \"99999999999999999999\": value out of range");
}

// The handler names of accepted lists and the \Seen demand of each item.
TEST_F(FetchTest, ItemsAndSeen) {
  const struct {
    const char* query;
    std::vector<std::string> kws;
    std::vector<bool> seen;
  } cases[] = {
      {"ALL", {"FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE"}, {false, false, false, false}},
      {"fast", {"FLAGS", "INTERNALDATE", "RFC822.SIZE"}, {false, false, false}},
      {"Full", {"FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", "BODY"}, {false, false, false, false, false}},
      {"(FLAGS UID)", {"FLAGS", "UID"}, {false, false}},
      {"FLAGS[]", {"FLAGS"}, {false}},
      {"FLAGS<0.5>", {"FLAGS"}, {false}},
      {"(flags rfc822.size)", {"FLAGS", "RFC822.SIZE"}, {false, false}},
      // \b is an ASCII word boundary: a non-ASCII letter before a name does not hide it.
      {"\xc3\xa9" "FLAGS", {"FLAGS"}, {false}},
      // Text between the items is ignored.
      {"(UID, FLAGS junk)", {"UID", "FLAGS"}, {false, false}},
      {"(BODYSTRUCTURE BODYSTRUCTURE.PEEK ENVELOPE INTERNALDATE UID)",
       {"BODYSTRUCTURE", "BODYSTRUCTURE", "ENVELOPE", "INTERNALDATE", "UID"},
       {false, false, false, false, false}},
      {"(BODY BODY.PEEK BODY[TEXT] body.peek[text] BODY[] BODY[HEADER] BODY.PEEK[1])",
       {"BODY", "BODY", "BODY", "BODY", "BODY", "BODY", "BODY"},
       {false, false, true, false, true, true, false}},
      {"(RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE)",
       {"RFC822", "RFC822.HEADER", "RFC822.TEXT", "RFC822.SIZE"}, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto chain = Parse(c.query);
    ASSERT_TRUE(chain.has_value()) << chain.error().Message();
    std::vector<std::string> kws;
    std::vector<bool> seen;
    for (const auto& h : *chain) {
      kws.push_back(h->Kw());
      seen.push_back(h->NeedSetSeen());
    }
    EXPECT_EQ(kws, c.kws);
    EXPECT_EQ(seen, c.seen);
  }
}

const std::string kMultipart = BytesCrlfs(
    "From: a@x.org\n"
    "Subject: multi\n"
    "Content-Type: multipart/mixed; boundary=b\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "\n"
    "one\n"
    "--b\n"
    "Content-Type: multipart/alternative; boundary=c\n"
    "\n"
    "--c\n"
    "\n"
    "two\n"
    "--c\n"
    "Content-Type: text/html\n"
    "\n"
    "<b>3</b>\n"
    "--c--\n"
    "--b--\n");

std::string Lit(std::string_view label, std::string_view data) {
  return std::string(label) + " {" + std::to_string(data.size()) + "}\r\n" + std::string(data);
}

// An item that says it does not read the message answers the same without its bytes, so a
// storage may skip reading them; every other item needs them.
TEST_F(FetchTest, ItemsThatReadTheMessage) {
  const std::string message = BytesCrlfs(
      "From: a@example.com\nSubject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\n");
  common::message::ImapMsgInfo info;
  info.Uid = 4;
  info.Size = 40;
  info.Date = 1700000000;
  const struct {
    const char* item;
    bool reads;
  } cases[] = {
      {"UID", false},          {"FLAGS", false},          {"ENVELOPE", false},      {"BODYSTRUCTURE", false},
      {"BODY", false},         {"INTERNALDATE", false},   {"RFC822.SIZE", false},   {"RFC822", true},
      {"RFC822.HEADER", true}, {"RFC822.TEXT", true},     {"BODY[]", true},         {"BODY.PEEK[]<0.3>", true},
      {"BODY[1]", true},       {"BODY.PEEK[1.MIME]", true}, {"BODY[HEADER]", true}, {"BODY[TEXT]", true},
      {"BODY.PEEK[HEADER.FIELDS (FROM)]", true},
  };
  for (const auto& c : cases) {
    auto chain = Parse(c.item);
    ASSERT_TRUE(chain) << c.item;
    ASSERT_EQ(chain->size(), 1u);
    EXPECT_EQ((*chain)[0]->ReadsMessage(), c.reads) << c.item;
    EXPECT_EQ(Fetch(c.item, message, info) == Fetch(c.item, "", info), !c.reads) << c.item;
  }
}

TEST_F(FetchTest, SectionFragments) {
  const std::string part2 =
      "--c\r\n\r\ntwo\r\n--c\r\nContent-Type: text/html\r\n\r\n<b>3</b>\r\n--c--";
  const std::string text = kMultipart.substr(kMultipart.find("\r\n\r\n") + 4);
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {"BODY[]", Lit("BODY[]", kMultipart)},
      {"BODY[.]", Lit("BODY[]", kMultipart)},
      {"BODY[1]", Lit("BODY[1]", "one")},
      // A multipart part is answered as stored, boundaries and inner headers included.
      {"BODY[2]", Lit("BODY[2]", part2)},
      {"BODY[2.2]", Lit("BODY[2.2]", "<b>3</b>")},
      {"BODY[3]", "BODY[3] {0}\r\n"},
      {"BODY[1.1]", "BODY[1.1] {0}\r\n"},
      {"BODY[HEADER]",
       Lit("BODY[HEADER]",
           "From: a@x.org\r\nSubject: multi\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n")},
      {"BODY[1.HEADER]", Lit("BODY[1.HEADER]", "Content-Type: text/plain\r\n\r\n")},
      {"BODY[2.1.HEADER]", "BODY[2.1.HEADER] {0}\r\n"},
      {"BODY[4.HEADER]", "BODY[4.HEADER] {2}\r\n\r\n"},
      {"BODY[HEADER.FIELDS (from subject)]",
       Lit("BODY[HEADER.FIELDS (FROM SUBJECT)]", "From: a@x.org\r\nSubject: multi\r\n\r\n")},
      {"BODY[HEADER.FIELDS (X-NONE)]", "BODY[HEADER.FIELDS (X-NONE)] {0}\r\n"},
      {"BODY[9.HEADER.FIELDS (FROM)]", "BODY[9.HEADER.FIELDS (FROM)] {2}\r\n\r\n"},
      {"BODY[HEADER.FIELDS.NOT (From Subject)]",
       Lit("BODY[HEADER.FIELDS.NOT (FROM SUBJECT)]", "Content-Type: multipart/mixed; boundary=b\r\n\r\n")},
      {"BODY[9.HEADER.FIELDS.NOT (FROM)]", "BODY[9.HEADER.FIELDS.NOT (FROM)] {2}\r\n\r\n"},
      {"BODY[TEXT]", Lit("BODY[TEXT]", text)},
      {"BODY.PEEK[2.1.TEXT]", Lit("BODY[2.1.TEXT]", "two")},
      {"BODY[1.1.TEXT]", "BODY[1.1.TEXT] {0}\r\n"},
      {"BODY[1.MIME]", Lit("BODY[1.MIME]", "Content-Type: text/plain\r\n\r\n")},
      {"BODY[1.MIME]<0.5>", Lit("BODY[1.MIME]", "Content-Type: text/plain\r\n\r\n")},
      // A part without header fields: the blank line alone.
      {"BODY[2.1.MIME]", Lit("BODY[2.1.MIME]", "\r\n")},
      {"BODY[5.MIME]", "BODY[5.MIME] {0}\r\n"},
      {"BODY[HEADER]<6.7>", Lit("BODY[HEADER]<6>", "a@x.org")},
      {"BODY[TEXT]<0.3>", Lit("BODY[TEXT]<0>", "--b")},
      {"RFC822", Lit("RFC822", kMultipart)},
      {"RFC822.HEADER",
       Lit("RFC822.HEADER",
           "From: a@x.org\r\nSubject: multi\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n")},
      {"RFC822.TEXT", Lit("RFC822.TEXT", text)},
      {"(UID RFC822.SIZE FLAGS)", "UID 7 RFC822.SIZE 1234 FLAGS (\\Seen \\Flagged)"},
      {"(BODY ENVELOPE BODYSTRUCTURE.PEEK)", "BODY (body 7) ENVELOPE (envelope) BODYSTRUCTURE (bodystructure)"},
  };
  common::message::ImapMsgInfo info;
  info.Uid = 7;
  info.Size = 1234;
  for (const auto& c : cases) {
    EXPECT_EQ(Fetch(c.query, kMultipart, info), c.want) << c.query;
  }
}

TEST_F(FetchTest, SinglePartMessage) {
  const std::string message = "Subject: s\r\n\r\nhello\nworld";
  EXPECT_EQ(Fetch("BODY[1]", message), Lit("BODY[1]", "hello\r\nworld"));
  // Part 0 is no part: refused, never read as part 1 or the whole message.
  EXPECT_EQ(Fetch("BODY[0]", message), "parse error: fetch. unknown body param");
  EXPECT_EQ(Fetch("BODY[2]", message), "BODY[2] {0}\r\n");
  EXPECT_EQ(Fetch("BODY[1.1]", message), "BODY[1.1] {0}\r\n");
  // TEXT keeps the line ends as stored; BODY[] is the message byte for byte.
  EXPECT_EQ(Fetch("BODY[TEXT]", message), Lit("BODY[TEXT]", "hello\nworld"));
  EXPECT_EQ(Fetch("BODY[]", message), Lit("BODY[]", message));
  EXPECT_EQ(Fetch("BODY[1.HEADER]", message), "BODY[1.HEADER] {2}\r\n\r\n");
}

// A message/rfc822 part (any case, with parameters) is walked into: n.HEADER and n.TEXT are the
// embedded message's header and body, n.m its parts, n.1 its body when it is not multipart.
TEST_F(FetchTest, SectionsOfEmbeddedMessages) {
  const std::string inner = "Subject: in\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
                            "--i\r\n\r\nplain\r\n--i\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--i--";
  const std::string message =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: Message/RFC822; x=y\r\n\r\n" +
      inner + "\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: s\r\n\r\nsingle\r\n--b--\r\n";
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {"BODY[1]", Lit("BODY[1]", inner)},
      {"BODY[1.HEADER]", Lit("BODY[1.HEADER]", "Subject: in\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n")},
      {"BODY[1.HEADER.FIELDS (SUBJECT)]", Lit("BODY[1.HEADER.FIELDS (SUBJECT)]", "Subject: in\r\n\r\n")},
      {"BODY[1.TEXT]", Lit("BODY[1.TEXT]", inner.substr(inner.find("--i")))},
      {"BODY[1.1]", Lit("BODY[1.1]", "plain")},
      {"BODY[1.2]", Lit("BODY[1.2]", "<p>h</p>")},
      {"BODY[1.2.MIME]", Lit("BODY[1.2.MIME]", "Content-Type: text/html\r\n\r\n")},
      {"BODY[1.3]", "BODY[1.3] {0}\r\n"},
      {"BODY[2.HEADER]", Lit("BODY[2.HEADER]", "Subject: s\r\n\r\n")},
      {"BODY[2.TEXT]", Lit("BODY[2.TEXT]", "single")},
      {"BODY[2.1]", Lit("BODY[2.1]", "single")},
      {"BODY[2.2]", "BODY[2.2] {0}\r\n"},
      {"BODY[2.MIME]", Lit("BODY[2.MIME]", "Content-Type: message/rfc822\r\n\r\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fetch(c.query, message), c.want) << c.query;
  }
  // A message that is all header answers it as stored, with no blank line added.
  EXPECT_EQ(Fetch("BODY[HEADER]", "Subject: s\r\nTo: a@b"), Lit("BODY[HEADER]", "Subject: s\r\nTo: a@b"));
}

// A stored message with bare LFs is answered in CRLF form; its size counts the added CRs.
TEST(AnsweredForm, BareLfsBecomeCrlf) {
  EXPECT_EQ(BareLfCount("a\nb\r\nc\n"), 2u);
  EXPECT_EQ(BareLfCount("\na"), 1u);
  EXPECT_EQ(AnsweredForm("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(AnsweredForm("a\r\n"), "a\r\n");
  const std::string lf = "Subject: s\n\nhello\n";
  const std::string crlf = AnsweredForm(lf);
  EXPECT_EQ(crlf.size(), lf.size() + BareLfCount(lf));
}

// Header and MIME blocks keep the bytes as read, 8-bit ones included.
// No literal carries NUL: 0x80 stands in for it, so the sizes stay those of the stored bytes;
// ENVELOPE and BODYSTRUCTURE strings carry U+FFFD instead.
TEST_F(FetchTest, NulOctetsAreNeverAnswered) {
  const std::string message = std::string("Subject: a\0b\r\n\r\nbefore\0after\r\n", 30);
  EXPECT_EQ(Fetch("BODY[TEXT]", message), Lit("BODY[TEXT]", "before\x80" "after\r\n"));
  EXPECT_EQ(Fetch("BODY[]<10.3>", message), Lit("BODY[]<10>", "\x80" "b\r"));
  EXPECT_EQ(Fetch("BODY[HEADER]", message), Lit("BODY[HEADER]", "Subject: a\x80" "b\r\n\r\n"));
  EXPECT_EQ(QuotedString(std::string("a\0b", 3)), "{5}\r\na\xEF\xBF\xBD" "b");
  EXPECT_EQ(QuotedString("plain"), "\"plain\"");
  auto s = BuildStructure(message);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Envelope.starts_with("(NIL {5}\r\na\xEF\xBF\xBD" "b ")) << s->Envelope;
}

TEST_F(FetchTest, HeaderAndMimeBlockBytes) {
  const std::string message =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-Name: caf\xe9\r\n\r\nbody\r\n--b--\r\n";
  EXPECT_EQ(Fetch("BODY[1.HEADER]", message), Lit("BODY[1.HEADER]", "X-Name: caf\xe9\r\n\r\n"));
  EXPECT_EQ(Fetch("BODY[1.MIME]", message), Lit("BODY[1.MIME]", "X-Name: caf\xe9\r\n\r\n"));
  // Folded fields keep their continuation lines.
  const std::string folded = "Subject: one\r\n two\r\nTo: a@b\r\n\r\n";
  EXPECT_EQ(Fetch("BODY[HEADER.FIELDS (SUBJECT)]", folded),
            Lit("BODY[HEADER.FIELDS (SUBJECT)]", "Subject: one\r\n two\r\n\r\n"));
}

TEST_F(FetchTest, MissingPartsWriteDebugLines) {
  logged_.clear();
  Fetch("(BODY[3] BODY[4.HEADER] BODY[9.HEADER.FIELDS (A)] BODY[9.HEADER.FIELDS.NOT (A)] BODY[9.TEXT] BODY[9.MIME])",
        kMultipart);
  ASSERT_EQ(logged_.size(), 5u);
  EXPECT_TRUE(logged_[0].starts_with("[DEBUG] message part is nil")) << logged_[0];
  EXPECT_TRUE(logged_[1].starts_with("[DEBUG] msg part is nil")) << logged_[1];
  EXPECT_TRUE(logged_[2].starts_with("[DEBUG] message part is nil")) << logged_[2];
}

// One chain over messages of several lengths: every message starts again from the range as
// requested, and the origin shows the start as lowered for that message.
TEST_F(FetchTest, PartialRanges) {
  const std::string m300(300, 'x');
  const struct {
    const char* query;
    std::vector<std::string> messages;
    std::vector<std::string> want;
  } cases[] = {
      {"BODY[]<0.10>",
       {"0123456789abc", "abc", "", "0123456789"},
       {Lit("BODY[]<0>", "0123456789"), Lit("BODY[]<0>", "abc"), Lit("BODY[]<0>", ""),
        Lit("BODY[]<0>", "0123456789")}},
      // An origin beyond the end answers the empty string under the origin asked (RFC 3501
      // 6.4.5); one at the very end, the empty literal.
      {"BODY[]<500.10>", {m300, "abc"}, {"BODY[]<500> \"\"", "BODY[]<500> \"\""}},
      {"BODY[]<2.3>", {"abcdef", "abc", "a", "ab"},
       {Lit("BODY[]<2>", "cde"), Lit("BODY[]<2>", "c"), "BODY[]<2> \"\"", Lit("BODY[]<2>", "")}},
      {"BODY[]<1.0>", {"abc"}, {Lit("BODY[]<1>", "")}},
      {"BODY[]<9223372036854775807.9223372036854775807>", {"abc"}, {"BODY[]<9223372036854775807> \"\""}},
      {"BODY.PEEK[HEADER]<400.5>", {"S: x\r\n\r\nhello"}, {"BODY[HEADER]<400> \"\""}},
      {"BODY.PEEK[1]<1.2>", {"S: x\r\n\r\nhello"}, {Lit("BODY[1]<1>", "el")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto chain = Parse(c.query);
    ASSERT_TRUE(chain.has_value());
    ASSERT_EQ(chain->size(), 1u);
    for (size_t i = 0; i < c.messages.size(); ++i) {
      auto r = (*chain)[0]->Result(Context::Background(), FetchMessage{common::message::ImapMsgInfo{}, c.messages[i]});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want[i]) << "message " << i;
    }
  }
  // A number too large for 64 bits fails, or is read as the largest value when asked.
  auto clamped = Parse("BODY[]<99999999999999999999.1>", FetchOptions{.clampPartialNumbers = true});
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(*(*clamped)[0]->Result(Context::Background(), FetchMessage{common::message::ImapMsgInfo{}, "abc"}),
            "BODY[]<9223372036854775807> \"\"");
}

TEST_F(FetchTest, FolderErrorsAreTheItemsErrors) {
  folder_.fail = true;
  for (const char* q : {"BODY", "BODYSTRUCTURE", "ENVELOPE", "FLAGS"}) {
    auto chain = Parse(q);
    ASSERT_TRUE(chain.has_value());
    auto r = (*chain)[0]->Result(Context::Background(), FetchMessage{common::message::ImapMsgInfo{}, "\r\n"});
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_TRUE(common::trace::IsTracedError(r.error()));
    EXPECT_EQ(common::trace::UnTrace(r.error()).Message(), "index gone");
  }
}

// Runs `fn` with the process's time zone set to `tz`, restoring it afterwards.
template <typename Fn>
void WithTZ(const char* tz, Fn&& fn) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  fn();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(FetchTest, InternalDate) {
  WithTZ("UTC0", [] {
    EXPECT_EQ(InternalDateFragment(1709802300), "INTERNALDATE \"07-Mar-2024 09:05:00 +0000\"");
    EXPECT_EQ(InternalDateFragment(0), "INTERNALDATE \"01-Jan-1970 00:00:00 +0000\"");
  });
  WithTZ("MSK-3", [] {
    EXPECT_EQ(InternalDateFragment(1709791500), "INTERNALDATE \"07-Mar-2024 09:05:00 +0300\"");
  });
  WithTZ("IST-5:30", [] {
    EXPECT_EQ(InternalDateFragment(1709802300), "INTERNALDATE \"07-Mar-2024 14:35:00 +0530\"");
  });
}

// Message 12 of RFC 3501's example session.
TEST_F(FetchTest, Rfc3501Message12) {
  const std::string& header = testdata::kMessage12Header;
  const std::string message = testdata::Message12();
  std::string got = Fetch("body[header]", message);
  EXPECT_TRUE(got.starts_with("BODY[HEADER] {342}\r\n")) << got;
  EXPECT_EQ(got, "BODY[HEADER] {342}\r\n" + header);
  common::message::ImapMsgInfo info;
  info.Date = 837596665;  // 1996-07-17 09:44:25 UTC
  WithTZ("PDT+7", [&] {
    EXPECT_EQ(Fetch("INTERNALDATE", message, info), "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\"");
  });
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
