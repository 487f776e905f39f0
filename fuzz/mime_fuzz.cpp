// The MIME reader over any bytes: the message read, every part walked through the part reader
// down to the nesting bound, and every text part decoded as IMAP and the line-fed buffer decode
// it. A header read whole is written back byte for byte.

#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "fuzz/quiet.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/types/message.hpp"

namespace rm = vesk::common::rawmessage;

namespace {

// A message or part view over the raw entity, as the storages make them.
class view final : public rm::imapview::EntityView {
public:
  explicit view(rm::RawEntity e) : EntityView(std::move(e)) {}
  vesk::Status Close() override { return {}; }
  std::shared_ptr<vesk::common::message::ImapMsgInfo> GetInfo() const override { return nullptr; }
  vesk::Result<int64_t> SeekBody(int64_t, int) override { return 0; }
  void SetInfo(std::shared_ptr<vesk::common::message::ImapMsgInfo>) override {}

protected:
  std::unique_ptr<vesk::common::message::ImapMessage> sectionView(rm::RawEntity entity) override {
    return std::make_unique<view>(std::move(entity));
  }
  rm::imapview::PartViewFn partMaker() override {
    return [](rm::RawEntity part) { return std::make_unique<view>(std::move(part)); };
  }
};

// Walks the parts below `msg`; returns how many entities it saw. Bytes decoded from a part never
// exceed a bound proportional to the message: UTF-8 of any single-byte charset takes at most 3
// bytes a byte.
size_t Walk(vesk::common::message::ImapMessage& msg, size_t inputSize) {
  size_t seen = 1;
  auto header = msg.GetHeader();
  auto fields = header->GetFields();
  while (fields->Next()) {
    (void)fields->Raw();
    (void)fields->Text();
  }
  if (msg.IsMultipart()) {
    auto parts = msg.MultipartReader();
    FUZZ_CHECK(parts != nullptr);
    for (int i = 0; i < 10000; ++i) {
      auto part = parts->NextPart();
      if (!part) break;
      seen += Walk(**part, inputSize);
    }
    return seen;
  }
  auto text = msg.GetDecodedText();
  if (text) FUZZ_CHECK(text->size() <= 4 * inputSize + 16);
  return seen;
}

// Whether every CR of `s` starts a CRLF and every LF ends one.
bool CrlfLines(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  auto entity = rm::Read(rm::StringReader(bytes));
  if (entity) {
    view msg(std::move(*entity));
    size_t entities = Walk(msg, size);
    // Every entity starts with at least one byte of its own (a boundary line or the message).
    FUZZ_CHECK(entities <= size + 1);
  }

  vesk::types::Payload payload;
  (void)payload.WriteAll(bytes);
  auto decoded = payload.GetDecodedText();
  if (decoded) {
    FUZZ_CHECK(decoded->Texts.size() == decoded->MediaTypes.size());
    size_t total = 0;
    for (const auto& t : decoded->Texts) total += t.size();
    FUZZ_CHECK(total <= 4 * size + 16);
  }
  auto full = payload.GetFullPayload();
  // Read fields are written back as their raw bytes with CRLF line ends, refused or unfinished
  // header lines as they came: a message of CRLF lines comes back unchanged.
  if (full && CrlfLines(bytes)) FUZZ_CHECK(*full == bytes);
  return 0;
}
