// bytesReaderWriter: a message held in memory, with a read and write position that may lie past
// the end of the content.

#include "internal/common/helpers/bytes_reader_writer.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::common::helpers {

namespace {

class bytesReaderWriter final : public common::message::MessageReaderWriter {
public:
  explicit bytesReaderWriter(std::string content) : s_(std::move(content)) {}

  Status Close() override {
    std::string().swap(s_);  // releases the memory, not only the length
    return {};
  }
  Status Destroy() override { return Close(); }
  std::string FileName() const override { return {}; }
  std::vector<std::string> GetFlags() const override { return flags_; }
  std::string Name() const override { return {}; }
  common::message::ParamMap& Params() override { return params_; }
  Status ReOpen() override {
    i_ = 0;
    return {};
  }

  Result<size_t> Read(std::span<char> dst) override {
    if (i_ >= Length()) return Fail(common::message::ErrEOF);
    size_t n = std::min(dst.size(), static_cast<size_t>(Length() - i_));
    std::memcpy(dst.data(), s_.data() + i_, n);
    i_ += static_cast<int64_t>(n);
    return n;
  }

  Result<std::string> ReadAll() override {
    i_ = Length();
    return s_;
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = 0;
    switch (whence) {
      case common::message::SeekStart:
        base = 0;
        break;
      case common::message::SeekCurrent:
        base = i_;
        break;
      case common::message::SeekEnd:
        base = Length();
        break;
      default:
        return Fail(NewError("bytesReaderWriter.Seek: invalid whence"));
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
      return Fail(NewError("bytesReaderWriter.Seek: position out of range"));
    }
    if (target < 0) return Fail(NewError("bytesReaderWriter.Seek: negative position"));
    i_ = target;
    return target;
  }

  void SetFlags(std::vector<std::string> flags) override { flags_ = std::move(flags); }
  Result<int64_t> Size() override { return Length(); }
  Status Sync() override { return {}; }

  Result<size_t> Write(std::string_view src) override {
    if (i_ < Length()) s_.resize(static_cast<size_t>(i_));
    s_.append(src);
    i_ = Length();
    return src.size();
  }

private:
  int64_t Length() const { return static_cast<int64_t>(s_.size()); }

  std::string s_;
  int64_t i_ = 0;
  std::vector<std::string> flags_;
  common::message::ParamMap params_;
};

}  // namespace

std::unique_ptr<common::message::MessageReaderWriter> NewBytesReaderWriter(std::string content) {
  return std::make_unique<bytesReaderWriter>(std::move(content));
}

}  // namespace vesk::common::helpers
