/*
 * Runs MsgDecodedTextParts on messages held entirely in memory. A test describes a message as a
 * tree of Entity values, and the fakes answer the message interfaces straight from that tree: a
 * message gives a header or a reader, and the reader gives the next messages. The fakes keep
 * references into the tree, so it must outlive the call. The fixture collects the journal lines
 * meanwhile, so a test can check both the texts returned and what was logged.
 */
#include "internal/common/util/text_parts.hpp"

#include <gtest/gtest.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::common::util {
namespace {

// A message or part as the text collector sees it.
struct Entity {
  std::string type;                       // media type of Content-Type
  std::vector<std::string> dispositions;  // values of the Content-Disposition fields, in order
  Result<std::string> text;               // what GetDecodedText gives
  std::vector<Entity> parts;              // parts of a multipart entity
  bool multipart = false;
  Error readError;  // when set, reading the parts fails after the listed ones
};

// A leaf entity: it has no parts, and its default readError counts as no error.
Entity Text(std::string type, std::string text, std::vector<std::string> dispositions = {}) {
  return Entity{std::move(type), std::move(dispositions), std::move(text), {}, false, {}};
}

// The text is an error on purpose: a collector that asked a multipart for its own text would write
// a DEBUG line, which the first test below would notice.
Entity Multipart(std::vector<Entity> parts) {
  return Entity{"multipart/mixed", {}, Fail(NewError("not a text")), std::move(parts), true, {}};
}

class FakeFields : public common::message::ImapMessageHeaderFields {
public:
  FakeFields(std::string key, std::vector<std::string> values)
      : key_(std::move(key)), values_(std::move(values)) {}
  std::string Key() override { return key_; }
  // pos_ starts at -1, so Next must be called before the first value is read. With two values it
  // answers true, true, false; with none the first call already answers false.
  bool Next() override { return ++pos_ < static_cast<int>(values_.size()); }
  Result<std::string> Raw() override { return key_ + ": " + values_[pos_]; }
  Result<std::string> Text() override { return values_[pos_]; }
  std::string Value() override { return values_[pos_]; }

private:
  std::string key_;
  std::vector<std::string> values_;
  int pos_ = -1;
};

class FakeHeader : public common::message::ImapMessageHeader {
public:
  explicit FakeHeader(const Entity& e) : e_(e) {}
  common::message::ParsedContentType ContentType() override { return {e_.type, {}, Error()}; }
  std::unique_ptr<common::message::ImapMessageHeaderFields> FieldsByKey(std::string_view key) override {
    // The key is compared exactly, and another name gives an empty field list rather than an
    // error.
    if (key != "Content-Disposition")
      return std::make_unique<FakeFields>(std::string(key), std::vector<std::string>{});
    return std::make_unique<FakeFields>("Content-Disposition", e_.dispositions);
  }
  std::string Get(std::string_view) override { return {}; }
  std::unique_ptr<common::message::ImapMessageHeaderFields> GetFields() override {
    return FieldsByKey("Content-Disposition");
  }
  Result<std::string> Text(std::string_view) override { return std::string(); }

private:
  const Entity& e_;
};

class FakeMessage;

class FakeReader : public common::message::ImapMessageMultipartReader {
public:
  explicit FakeReader(const Entity& e) : e_(e) {}
  Result<std::unique_ptr<common::message::ImapMessage>> NextPart() override;

private:
  const Entity& e_;
  size_t next_ = 0;
};

class FakeMessage : public common::message::ImapMessage {
public:
  explicit FakeMessage(const Entity& e) : e_(e) {}
  Status Close() override { return {}; }
  std::string GetAsBytes() override { return {}; }
  Result<std::string> GetBody() override { return std::string(); }
  Result<std::string> GetDecodedText() override { return e_.text; }
  std::unique_ptr<common::message::ImapMessageHeader> GetHeader() override {
    return std::make_unique<FakeHeader>(e_);
  }
  std::shared_ptr<common::message::ImapMsgInfo> GetInfo() const override { return nullptr; }
  std::unique_ptr<common::message::ImapMessage> GetPartBySectionNum(std::span<const int64_t>) override {
    return nullptr;
  }
  bool IsMultipart() override { return e_.multipart; }
  std::unique_ptr<common::message::ImapMessageMultipartReader> MultipartReader() override {
    if (!e_.multipart) return nullptr;
    return std::make_unique<FakeReader>(e_);
  }
  Result<int64_t> SeekBody(int64_t, int) override { return 0; }
  void SetInfo(std::shared_ptr<common::message::ImapMsgInfo>) override {}

private:
  const Entity& e_;
};

// Defined here because it constructs FakeMessage, which must be complete by then. The listed parts
// come first, in order; after them each call gives readError when it is set and ErrEOF otherwise.
// With one part and a readError, the first call succeeds and the second fails.
Result<std::unique_ptr<common::message::ImapMessage>> FakeReader::NextPart() {
  if (next_ < e_.parts.size()) return std::make_unique<FakeMessage>(e_.parts[next_++]);
  return Fail(e_.readError ? e_.readError : common::message::ErrEOF);
}

class MsgDecodedTextPartsTest : public testing::Test {
protected:
  // The journal settings outlast a single test, so they are saved before they are changed. Debug
  // output is switched on because the lines under test are DEBUG lines.
  void SetUp() override {
    saved_ = journal::Current();
    journal::Configure({.targetType = 0, .debug = true});
    journal::SetJournalWriter([this](int, const std::string& msg) { logged_.push_back(msg); });
  }
  void TearDown() override {
    // The writer holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    journal::SetJournalWriter(nullptr);
    journal::Configure(saved_);
  }

  std::vector<std::string> Collect(const Entity& e) {
    FakeMessage m(e);
    return MsgDecodedTextParts(Context::Background(), m);
  }

  journal::Settings saved_;
  std::vector<std::string> logged_;
};

using Texts = std::vector<std::string>;

TEST_F(MsgDecodedTextPartsTest, TopLevelTextPartsThatAreNoAttachments) {
  // The length 13 keeps the NUL and what follows it; without it the string would end at "hello".
  // Cleaning drops the NUL and the byte FF, which gives "hello world". The fourth part stays
  // because its last disposition is "inline", and the fifth goes because its last one is
  // "attachment".
  const Entity m = Multipart({
      Text("text/plain", std::string("hello\0 wor\xffld", 13)),
      Text("text/plain", "attached", {"attachment; filename=a.txt"}),
      Text("image/png", "PNG"),
      Text("text/html", "<p>hi</p>", {"attachment", "inline"}),  // the last field counts
      Text("text/csv", "x", {"inline", "attachment"}),
      Text("Text/Plain", "the type is compared exactly"),
      Multipart({Text("text/plain", "nested")}),
  });
  EXPECT_EQ(Collect(m), (Texts{"hello world", "<p>hi</p>"}));
  // Leaving a part out for its type or disposition is silent; a DEBUG line belongs to a failed
  // decoding.
  EXPECT_TRUE(logged_.empty());
}

// Reports and message fragments are text too; other message types are not.
TEST_F(MsgDecodedTextPartsTest, ReportPartsAreTexts) {
  const Entity m = Multipart({
      Text("message/delivery-status", "Status: 5.1.1"),
      Text("message/disposition-notification", "Disposition: displayed"),
      Text("message/partial", "fragment"),
      Text("message/delivery-status", "attached report", {"attachment"}),
      Text("message/rfc822", "Subject: x\r\n\r\nembedded"),
      Text("message/external-body", "Content-Type: text/plain"),
  });
  EXPECT_EQ(Collect(m), (Texts{"Status: 5.1.1", "Disposition: displayed", "fragment"}));
}

// A multipart that holds nothing but another multipart gives an empty list, even though the inner
// one has two texts.
TEST_F(MsgDecodedTextPartsTest, SinglePartAndNestedOnly) {
  EXPECT_EQ(Collect(Text("text/plain", "just text")), Texts{"just text"});
  EXPECT_EQ(Collect(Multipart({Multipart({Text("text/plain", "a"), Text("text/html", "b")})})),
            Texts{});
}

TEST_F(MsgDecodedTextPartsTest, AnUndecodableTextIsLoggedAndLeftOut) {
  Entity m =
      Multipart({Text("text/plain", "first"), Text("text/plain", ""), Text("text/plain", "third")});
  // Set afterwards because Text() takes a plain string and so cannot build a part with a failing
  // text.
  m.parts[1].text = Fail(NewError("read body text failed: bad base64"));
  EXPECT_EQ(Collect(m), (Texts{"first", "third"}));
  ASSERT_EQ(logged_.size(), 1u);
  // The journal line shows the line breaks of the trace as a backslash and an "n", hence the
  // doubled backslashes. The rest of the trace is left uncompared.
  EXPECT_TRUE(logged_[0].starts_with(
      "[DEBUG] GetDecodedText failed: read body text failed: bad base64 \\n\\nTRACE: \\n"))
      << logged_[0];

  // Cleared so that the count below is that of the single-part message alone.
  logged_.clear();
  Entity single = Text("text/plain", "");
  single.text = Fail(NewError("not a text"));
  EXPECT_EQ(Collect(single), Texts{});
  EXPECT_EQ(logged_.size(), 1u);
}

// The reader gives one good part and then an error other than ErrEOF. The text gathered before it
// is kept, and the caller gets no error.
TEST_F(MsgDecodedTextPartsTest, AReadErrorEndsTheWalk) {
  Entity m = Multipart({Text("text/plain", "before")});
  m.readError = NewError("malformed MIME header");
  EXPECT_EQ(Collect(m), Texts{"before"});
}

}  // namespace
}  // namespace vesk::common::util
