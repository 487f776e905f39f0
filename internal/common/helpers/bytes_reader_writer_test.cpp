#include "internal/common/helpers/bytes_reader_writer.hpp"

#include <gtest/gtest.h>

#include <any>

namespace vesk::common::helpers {
namespace {

using common::message::ErrEOF;
using common::message::MessageReaderWriter;
using common::message::SeekCurrent;
using common::message::SeekEnd;
using common::message::SeekStart;

// The content and position of a buffer, read without moving the position.
struct Snapshot {
  std::string content;
  int64_t pos = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Look(MessageReaderWriter& rw) {
  int64_t pos = rw.Seek(0, SeekCurrent).value();
  std::string content = rw.ReadAll().value();
  EXPECT_EQ(rw.Seek(pos, SeekStart).value(), pos);
  return {content, pos};
}

void PrintTo(const Snapshot& s, std::ostream* os) { *os << '"' << s.content << "\" at " << s.pos; }

enum class Op { Write, Read, ReadAll, Seek, Close, ReOpen };

struct Step {
  Op op;
  std::string data = {};  // Write: the bytes
  int64_t offset = 0;     // Seek: offset; Read: destination length
  int whence = SeekStart;
  std::string want = {};  // result: bytes read, or the position/count in decimal
  std::string err = {};   // expected error text, empty for none
  Snapshot after = {};
};

struct Case {
  std::string name;
  std::string initial;
  std::vector<Step> steps;
};

TEST(BytesReaderWriter, SeekWriteAndTruncate) {
  const std::vector<Case> cases = {
      {"writes accumulate",
       "",
       {{Op::Write, "abc", 0, 0, "3", "", {"abc", 3}},
        {Op::Write, "de", 0, 0, "2", "", {"abcde", 5}},
        {Op::ReadAll, "", 0, 0, "abcde", "", {"abcde", 5}}}},
      {"a write after a read cuts at the position",
       "abcde",
       {{Op::Read, "", 3, 0, "abc", "", {"abcde", 3}},
        {Op::Write, "XY", 0, 0, "2", "", {"abcXY", 5}}}},
      {"a write after a seek back drops the rest",
       "abcde",
       {{Op::Seek, "", 1, SeekStart, "1", "", {"abcde", 1}},
        {Op::Write, "Z", 0, 0, "1", "", {"aZ", 2}}}},
      {"past the end: read is EOF, write appends without a gap",
       "abc",
       {{Op::Seek, "", 10, SeekStart, "10", "", {"abc", 10}},
        {Op::Read, "", 4, 0, "", "EOF", {"abc", 10}},
        {Op::Write, "Z", 0, 0, "1", "", {"abcZ", 4}}}},
      {"seek errors leave the position",
       "abc",
       {{Op::Seek, "", 1, SeekStart, "1", "", {"abc", 1}},
        {Op::Seek, "", -1, SeekEnd, "2", "", {"abc", 2}},
        {Op::Seek, "", -4, SeekEnd, "", "bytesReaderWriter.Seek: negative position", {"abc", 2}},
        {Op::Seek,
         "",
         -3,
         SeekCurrent,
         "",
         "bytesReaderWriter.Seek: negative position",
         {"abc", 2}},
        {Op::Seek, "", 0, 3, "", "bytesReaderWriter.Seek: invalid whence", {"abc", 2}},
        {Op::Seek,
         "",
         INT64_MAX,
         SeekCurrent,
         "",
         "bytesReaderWriter.Seek: position out of range",
         {"abc", 2}},
        {Op::Seek, "", 1, SeekCurrent, "3", "", {"abc", 3}}}},
      {"short and empty reads",
       "abc",
       {{Op::Read, "", 0, 0, "", "", {"abc", 0}},
        {Op::Read, "", 2, 0, "ab", "", {"abc", 2}},
        {Op::Read, "", 8, 0, "c", "", {"abc", 3}},
        {Op::Read, "", 0, 0, "", "EOF", {"abc", 3}}}},
      {"close empties the buffer but keeps it usable",
       "abc",
       {{Op::Seek, "", 2, SeekStart, "2", "", {"abc", 2}},
        {Op::Close, "", 0, 0, "", "", {"", 2}},
        {Op::Read, "", 1, 0, "", "EOF", {"", 2}},
        {Op::ReOpen, "", 0, 0, "", "", {"", 0}},
        {Op::Read, "", 1, 0, "", "EOF", {"", 0}},
        {Op::Seek, "", 5, SeekStart, "5", "", {"", 5}},
        {Op::Write, "new", 0, 0, "3", "", {"new", 3}}}},
      {"reopen rewinds",
       "abc",
       {{Op::ReadAll, "", 0, 0, "abc", "", {"abc", 3}},
        {Op::ReOpen, "", 0, 0, "", "", {"abc", 0}},
        {Op::Read, "", 3, 0, "abc", "", {"abc", 3}}}},
  };
  for (const auto& c : cases) {
    auto rw = NewBytesReaderWriter(c.initial);
    for (size_t n = 0; n < c.steps.size(); n++) {
      const Step& s = c.steps[n];
      SCOPED_TRACE(c.name + ", step " + std::to_string(n + 1));
      std::string got;
      Error err;
      switch (s.op) {
        case Op::Write: {
          auto r = rw->Write(s.data);
          if (r)
            got = std::to_string(*r);
          else
            err = r.error();
          break;
        }
        case Op::Read: {
          std::string buf(static_cast<size_t>(s.offset), '\0');
          auto r = rw->Read(buf);
          if (r)
            got = buf.substr(0, *r);
          else
            err = r.error();
          break;
        }
        case Op::ReadAll: {
          auto r = rw->ReadAll();
          if (r)
            got = *r;
          else
            err = r.error();
          break;
        }
        case Op::Seek: {
          auto r = rw->Seek(s.offset, s.whence);
          if (r)
            got = std::to_string(*r);
          else
            err = r.error();
          break;
        }
        case Op::Close:
          err = ErrorOf(rw->Close());
          break;
        case Op::ReOpen:
          err = ErrorOf(rw->ReOpen());
          break;
      }
      EXPECT_EQ(got, s.want);
      EXPECT_EQ(err ? err.Message() : "", s.err);
      EXPECT_EQ(Look(*rw), s.after);
      EXPECT_EQ(rw->Size().value(), static_cast<int64_t>(s.after.content.size()));
    }
  }
}

TEST(BytesReaderWriter, ReadAtTheEndGivesTheSharedEOF) {
  auto rw = NewBytesReaderWriter("x");
  ASSERT_TRUE(rw->ReadAll());
  char c;
  auto r = rw->Read({&c, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
}

TEST(BytesReaderWriter, StoredBytesFlagsAndParams) {
  const std::string stored("Subject: x\r\n\r\nbody\0with nul", 26);
  auto rw = NewBytesReaderWriter(stored);
  EXPECT_EQ(rw->ReadAll().value(), stored);
  EXPECT_EQ(rw->FileName(), "");
  EXPECT_EQ(rw->Name(), "");
  EXPECT_TRUE(rw->GetFlags().empty());
  rw->SetFlags({"\\Seen", "$Label1"});
  EXPECT_EQ(rw->GetFlags(), (std::vector<std::string>{"\\Seen", "$Label1"}));
  EXPECT_TRUE(rw->Params().empty());
  rw->Params()["uid"] = uint64_t{42};
  EXPECT_EQ(std::any_cast<uint64_t>(rw->Params().at("uid")), 42u);
  EXPECT_TRUE(rw->Sync());
  EXPECT_TRUE(rw->Destroy());
  EXPECT_EQ(rw->Size().value(), 0);
  EXPECT_EQ(rw->GetFlags().size(), 2u);
  EXPECT_EQ(rw->Params().size(), 1u);
}

}  // namespace
}  // namespace vesk::common::helpers
