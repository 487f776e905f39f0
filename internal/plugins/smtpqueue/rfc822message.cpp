// The message views of queued messages, over the raw message reader's entities.

#include "internal/plugins/smtpqueue/rfc822message.hpp"

#include <algorithm>

#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue {

namespace rm = common::rawmessage;

const Error ErrInvalid = NewError("invalid argument");

namespace {

class rfc822headerFields final : public types::ImapMessageHeaderFields {
public:
  explicit rfc822headerFields(rm::HeaderFields it) : fieldsIter(std::move(it)) {}
  std::string Key() override { return fieldsIter.Key(); }
  bool Next() override { return fieldsIter.Next(); }
  Result<std::string> Raw() override { return fieldsIter.Raw(); }
  Result<std::string> Text() override {
    auto d = fieldsIter.Text();
    if (d.Err) return Fail(d.Err);
    return d.Text;
  }
  std::string Value() override { return fieldsIter.Value(); }

private:
  rm::HeaderFields fieldsIter;
};

class rfc822header final : public types::ImapMessageHeader {
public:
  explicit rfc822header(rm::Header& h) : header(h) {}
  types::ParsedContentType ContentType() override { return header.ContentType(); }
  std::unique_ptr<types::ImapMessageHeaderFields> FieldsByKey(std::string_view key) override {
    return std::make_unique<rfc822headerFields>(header.FieldsByKey(key));
  }
  std::string Get(std::string_view key) override { return header.Get(key); }
  std::unique_ptr<types::ImapMessageHeaderFields> GetFields() override {
    return std::make_unique<rfc822headerFields>(header.Fields());
  }
  // Not decoded, and never an error.
  Result<std::string> Text(std::string_view key) override { return header.Get(key); }

private:
  rm::Header& header;
};

class rfc822message final : public types::ImapMessage {
public:
  rfc822message(rm::RawEntity e, std::shared_ptr<types::MessageReaderWriter> source)
      : msg(std::make_shared<rm::RawEntity>(std::move(e))), rw(std::move(source)) {}

  Status Close() override { return {}; }

  std::string GetAsBytes() override {
    std::string out;
    rm::StringOutput w(out);
    (void)msg->WriteTo(w);  // what was written before an error is still returned
    return out;
  }

  Result<std::string> GetBody() override { return rm::ReadAll(*msg->Body); }

  Result<std::string> GetDecodedText() override {
    if (!msg->MediaType().starts_with("text/")) return Fail(NewError("not a text"));
    auto cs = msg->MediaParams().find("charset");
    const std::string charset = cs == msg->MediaParams().end() ? "us-ascii" : cs->second;
    std::string encoding;
    for (auto& v : msg->header.Values("Content-Transfer-Encoding")) encoding = v;
    if (encoding.empty()) encoding = "7bit";
    auto tr = rm::TextBodyReader(encoding, charset, msg->Body);
    if (tr.err) return Fail(tr.err);
    return rm::ReadAll(*tr.reader);
  }

  std::unique_ptr<types::ImapMessageHeader> GetHeader() override {
    return std::make_unique<rfc822header>(msg->header);
  }

  std::shared_ptr<types::ImapMsgInfo> GetInfo() const override { return nullptr; }

  std::unique_ptr<types::ImapMessage> GetPartBySectionNum(std::span<const int64_t> section) override;

  bool IsMultipart() override { return msg->MultipartReader() != nullptr; }

  std::unique_ptr<types::ImapMessageMultipartReader> MultipartReader() override;

  Result<int64_t> SeekBody(int64_t offset, int whence) override {
    if (!rw) return Fail(ErrInvalid);
    return rw->Seek(offset, whence);
  }

  void SetInfo(std::shared_ptr<types::ImapMsgInfo>) override {}

private:
  // Shared with the views made from this one, which read the same stream.
  std::shared_ptr<rm::RawEntity> msg;
  std::shared_ptr<types::MessageReaderWriter> rw;
};

class rfc822multipartReader final : public types::ImapMessageMultipartReader {
public:
  explicit rfc822multipartReader(std::shared_ptr<rm::MultipartReader> r) : reader(std::move(r)) {}
  Result<std::unique_ptr<types::ImapMessage>> NextPart() override {
    auto part = reader->NextPart();
    if (!part) return Fail(part.error());
    return std::make_unique<rfc822message>(std::move(*part), nullptr);
  }

private:
  std::shared_ptr<rm::MultipartReader> reader;
};

std::unique_ptr<types::ImapMessage> rfc822message::GetPartBySectionNum(
    std::span<const int64_t> section) {
  rm::RawEntity cur = *msg;
  for (int64_t n : section) {
    auto reader = cur.MultipartReader();
    if (!reader) return nullptr;
    for (int64_t i = 0; i < std::max<int64_t>(n, 1); ++i) {
      auto part = reader->NextPart();
      if (!part) return nullptr;
      cur = std::move(*part);
    }
  }
  return std::make_unique<rfc822message>(std::move(cur), rw);
}

std::unique_ptr<types::ImapMessageMultipartReader> rfc822message::MultipartReader() {
  auto reader = msg->MultipartReader();
  if (!reader) return nullptr;
  return std::make_unique<rfc822multipartReader>(std::move(reader));
}

// A reader over the source that keeps it alive for as long as any part of the message reads.
class sourceReader final : public rm::Reader {
public:
  explicit sourceReader(std::shared_ptr<types::MessageReaderWriter> s)
      : src(std::move(s)), r(rm::MessageReader(*src)) {}
  Result<size_t> Read(std::span<char> dst) override { return r->Read(dst); }

private:
  std::shared_ptr<types::MessageReaderWriter> src;
  std::shared_ptr<rm::Reader> r;
};

}  // namespace

Result<std::unique_ptr<types::ImapMessage>> NewRfc822Message(
    std::shared_ptr<types::MessageReaderWriter> source) {
  auto e = rm::Read(std::make_shared<sourceReader>(source));
  if (!e) return Fail(common::trace::Trace(e.error()));
  return std::make_unique<rfc822message>(std::move(*e), std::move(source));
}

}  // namespace vesk::plugins::smtpqueue
