// Writing entities: golden outputs for the header rules, multipart framing, folding and
// multipart bodies held as parts.

#include "internal/common/rawmessage/writer.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::rawmessage {
namespace {

using testsupport::testmail::Msg;

// Checks the exact bytes the writing code puts out, the errors it returns, and multipart bodies
// used both as parts and as a stream. The golden cases parse a text and write it back through
// RawEntity::WriteTo, while the Writer tests build messages with CreateWriter and CreatePart, into
// a string or into an output that fails. The last tests read a MultipartBody directly, so they
// also exercise its thread and pipe, up to closing or dropping the body while the thread still has
// data to write.
std::string writeTo(const std::string& text) {
  auto e = Read(StringReader(text));
  EXPECT_TRUE(e) << Msg(e.error());
  std::string out;
  StringOutput w(out);
  auto st = e->WriteTo(w);
  EXPECT_TRUE(st) << Msg(st.error());
  return out;
}

// Input headers may end their lines in LF or CRLF and come out with CRLF, while body bytes stay as
// they are: the first case still ends in "body\n".
TEST(WriteTo, GoldenCases) {
  struct {
    std::string name;
    std::string in;
    std::string out;  // "<B>" stands for the generated boundary
  } cases[] = {
      {"Mime-Version added on top",
       "Subject: hi\nTo: a@b\n\nbody\n",
       "Mime-Version: 1.0\r\nSubject: hi\r\nTo: a@b\r\n\r\nbody\n"},
      {"an existing MIME-Version replaced by one on top",
       "Subject: hi\r\nMIME-Version: 1.0 (generated)\r\n\r\nbody",
       "Mime-Version: 1.0\r\nSubject: hi\r\n\r\nbody"},
      {"a non-multipart entity keeps its transfer encoding and bytes",
       "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain\r\n\r\naGk=\r\n",
       "Mime-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain\r\n\r\n"
       "aGk=\r\n"},
      {"multipart keeps its boundary and loses its transfer encoding",
       "Content-Type: multipart/mixed; boundary=\"x y\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
       "--x y\r\n\r\npart\r\n--x y--\r\n",
       "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"x y\"\r\n\r\n"
       "--x y\r\n\r\npart\r\n--x y--\r\n"},
      {"a boundary RFC 2046 refuses is written as it stands",
       "Content-Type: multipart/mixed; boundary=\"ends with space \"\r\n\r\n--ends with space \r\n",
       "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"ends with space \"\r\n\r\n"
       "--ends with space \r\n"},
      // The rewritten Content-Type is an added field: on top, and folded to stay within 76.
      {"multipart without a boundary gets a new one, body copied as it is",
       "Subject: s\r\nContent-Type: multipart/mixed\r\n\r\n--old\r\n\r\nx\r\n--old--\r\n",
       "Content-Type: multipart/mixed;\r\n boundary=<B>\r\nMime-Version: 1.0\r\nSubject: s\r\n\r\n"
       "--old\r\n\r\nx\r\n--old--\r\n"},
  };
  // The boundary differs on each run, so its 60 digits are replaced by the mark before comparing.
  const std::regex boundary("[0-9a-f]{60}");
  for (const auto& c : cases) {
    std::string got = writeTo(c.in);
    std::string normalized = std::regex_replace(got, boundary, "<B>");
    EXPECT_EQ(normalized, c.out) << c.name;
    // Without this search, output holding the literal text "<B>" would pass as well.
    if (c.out.find("<B>") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(got, boundary)) << got;
    }
  }
}

TEST(Header, FoldsAddedFieldsAt76And998) {
  std::string words;
  for (int i = 0; i < 20; ++i) words += (i ? " word" : "word") + std::to_string(i);
  auto line = FormatField("Subject", words);
  ASSERT_TRUE(line);
  // Up to word10 the first line has 9 + 59 + 7 = 75 characters; " word11" would make it 82, past
  // the limit of 76.
  EXPECT_EQ(*line,
            "Subject: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10\r\n"
            " word11 word12 word13 word14 word15 word16 word17 word18 word19\r\n");
  size_t start = 0;
  for (size_t end; (end = line->find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u);
  }

  // A word that cannot be folded makes a long line, broken only past 998 characters.
  std::string word(1500, 'a');
  line = FormatField("X-Long", "short " + word);
  ASSERT_TRUE(line);
  std::string first = "X-Long: short";
  // The long word moves to a line of its own, where the leading space and 997 letters make 998
  // characters; the remaining 503 letters go on one more line.
  std::string expected = first + "\r\n " + std::string(997, 'a') + "\r\n " +
                         std::string(1500 - 997, 'a') + "\r\n";
  EXPECT_EQ(*line, expected);

  EXPECT_EQ(*FormatField("X-Empty", ""), "X-Empty: \r\n");
}

TEST(Header, UnformattableFieldIsAnErrorNamingPositionAndKey) {
  Header h;
  h.Add("X-Ok", "fine");
  h.Add("X-Bad", "two\r\nlines");  // now on top: position 1
  std::string out;
  StringOutput w(out);
  auto st = WriteHeader(w, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(Msg(st.error()),
            "cannot write header field 1 (\"X-Bad\"): line break in the value");
  EXPECT_EQ(out, "");

  Header k;
  k.Add("Bad Key", "v");
  EXPECT_FALSE(k.Raw("Bad Key"));
  auto w2 = CreateWriter(w, k);
  ASSERT_FALSE(w2);
  // CreateWriter puts MIME-Version on top, which moves the bad field from position 1 to 2.
  EXPECT_EQ(Msg(w2.error()),
            "cannot write header field 2 (\"Bad key\"): invalid key \"Bad key\"");
}

TEST(Writer, BuildsMultipartMessagesPartByPart) {
  Header top;
  top.Set("Content-Type", "multipart/mixed; boundary=TOP");
  // Set only to be dropped, like the 8bit on the nested part below: the expected output has no
  // Content-Transfer-Encoding at either level.
  top.Set("Content-Transfer-Encoding", "base64");
  std::string out;
  StringOutput sink(out);
  auto w = CreateWriter(sink, top);
  ASSERT_TRUE(w) << Msg(w.error());

  Header text;
  text.Set("Content-Type", "text/plain");
  auto p1 = (*w)->CreatePart(text);
  ASSERT_TRUE(p1);
  ASSERT_TRUE((*p1)->Write("hello"));

  Header nested;
  nested.Set("Content-Transfer-Encoding", "8bit");
  nested.Set("Content-Type", "multipart/alternative");
  auto p2 = (*w)->CreatePart(nested);
  ASSERT_TRUE(p2);
  // The previous part is finished once the next one starts.
  auto late = (*p1)->Write("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(Msg(late.error()), "multipart: can't write to finished part");

  auto inner = (*p2)->CreatePart(text);
  ASSERT_TRUE(inner);
  ASSERT_TRUE((*inner)->Write("alt"));
  // The nested writer is closed before the outer one, because closing the outer one finishes the
  // stream that the nested closing delimiter goes through. The plain parts are left open, as Close
  // does nothing for them.
  ASSERT_TRUE((*p2)->Close());
  ASSERT_TRUE((*w)->Close());

  std::string b = (*p2)->PreparedHeader().ContentType().Params.at("boundary");
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{60}")));
  // On one line the nested Content-Type would take 36 + 70 = 106 characters, so it is folded
  // before the boundary parameter.
  EXPECT_EQ(out,
            "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=TOP\r\n\r\n"
            "--TOP\r\nContent-Type: text/plain\r\n\r\nhello"
            "\r\n--TOP\r\nContent-Type: multipart/alternative;\r\n boundary=" + b + "\r\n\r\n"
            "--" + b + "\r\nContent-Type: text/plain\r\n\r\nalt\r\n--" + b + "--\r\n"
            "\r\n--TOP--\r\n");
  // What was written reads back.
  auto e = Read(StringReader(out));
  ASSERT_TRUE(e);
  auto mr = e->MultipartReader();
  auto r1 = mr->NextPart();
  ASSERT_TRUE(r1);
  // The CRLF before the next delimiter is framing, so the body reads back without it.
  EXPECT_EQ(*ReadAll(*r1->Body), "hello");
}

TEST(Writer, NoClosingDelimiterWithoutAPartAndNoPartsOutsideMultipart) {
  Header h;
  h.Set("Content-Type", "multipart/mixed; boundary=b");
  std::string out;
  StringOutput sink(out);
  auto w = CreateWriter(sink, h);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(out, "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n");

  Header plain;
  out.clear();
  auto pw = CreateWriter(sink, plain);
  ASSERT_TRUE(pw);
  auto part = (*pw)->CreatePart(plain);
  ASSERT_FALSE(part);
  EXPECT_EQ(Msg(part.error()), "cannot create a part in a non-multipart message");
  // A refused part leaves the writer usable, and its Close still succeeds.
  EXPECT_TRUE((*pw)->Close());
}

class failingOutput final : public Output {
public:
  Result<size_t> Write(std::string_view) override { return Fail(NewError("disk full")); }
};

// The output refuses the very first write, which is the header's, so neither call gets as far as
// the body. The expected text is the bare "disk full", although the error passes through
// trace::Trace on its way.
TEST(Writer, WriteErrorsAreReturned) {
  failingOutput bad;
  Header h;
  auto w = CreateWriter(bad, h);
  ASSERT_FALSE(w);
  EXPECT_EQ(Msg(w.error()), "disk full");
  auto e = Read(StringReader("Subject: x\r\n\r\nbody"));
  auto st = e->WriteTo(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(Msg(st.error()), "disk full");
}

// Makes new string readers on each call, since a part's body can be read only once.
std::vector<RawEntity> twoParts() {
  Header a;
  a.Set("X-N", "1");
  Header b;
  b.Set("X-N", "2");
  return {RawNew(a, StringReader("one")), RawNew(b, StringReader("two"))};
}

TEST(MultipartBody, HandsOutPartsThenStreamsThem) {
  Header h;
  h.Set("Content-Type", "multipart/mixed; boundary=mb");
  // The entity and the body get the same header for a reason: WriteTo frames the parts with the
  // entity's header, while reading the body as a stream uses the body's own.
  RawEntity e = RawNew(h, MultipartBody(h, twoParts()));
  auto mr = e.MultipartReader();
  ASSERT_TRUE(mr);
  EXPECT_EQ(mr->GetBoundary(), "mb");
  auto p1 = mr->NextPart();
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->header.Get("X-N"), "1");

  // WriteTo writes the stored parts under the header's framing.
  std::string out;
  StringOutput sink(out);
  // Both parts are written although the first was already handed out: the writer walks the stored
  // list, not NextPart's position, and the body of p1 has not been read yet.
  ASSERT_TRUE(e.WriteTo(sink));
  EXPECT_EQ(out,
            "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mb\r\n\r\n"
            "--mb\r\nX-N: 1\r\n\r\none\r\n--mb\r\nX-N: 2\r\n\r\ntwo\r\n--mb--\r\n");

  // Reading the body streams every part; NextPart then reports end of data.
  RawEntity fresh = RawNew(h, MultipartBody(h, twoParts()));
  auto bytes = ReadAll(*fresh.Body);
  ASSERT_TRUE(bytes) << Msg(bytes.error());
  // The stream holds the body alone, so Mime-Version and Content-Type are missing here.
  EXPECT_EQ(*bytes, "--mb\r\nX-N: 1\r\n\r\none\r\n--mb\r\nX-N: 2\r\n\r\ntwo\r\n--mb--\r\n");
  EXPECT_TRUE(Is(fresh.MultipartReader()->NextPart().error(), common::message::ErrEOF));
}

TEST(MultipartBody, DroppedOrClosedMidStreamEndsItsTask) {
  Header h;
  h.Set("Content-Type", "multipart/mixed; boundary=mb");
  std::vector<RawEntity> parts;
  // Five million bytes against a 16-byte read, so the task still has most of its writing ahead
  // when the body is dropped or closed.
  for (int i = 0; i < 50; ++i) parts.push_back(RawNew(Header(), StringReader(std::string(100000, 'p'))));
  {
    auto body = MultipartBody(h, parts);
    char buf[16];
    ASSERT_TRUE(body->Read(buf));
    // Dropped here without Close: the destructor ends and joins the task.
  }
  // This body shares its part readers with the first one, so the first task must have been joined
  // before the read below starts a second.
  auto body = MultipartBody(h, parts);
  char buf[16];
  ASSERT_TRUE(body->Read(buf));
  auto mr = std::dynamic_pointer_cast<MultipartReader>(body);
  ASSERT_TRUE(mr);
  EXPECT_TRUE(mr->Close());
  // Read checks for the closed end before it looks at pending bytes, so what the task still had on
  // offer is not delivered.
  auto after = body->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(Msg(after.error()), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace vesk::common::rawmessage
