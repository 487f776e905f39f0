// Reading entities and headers: raw bytes kept, refusals, media types, part iteration and the
// field order rules.

#include "internal/common/rawmessage/entity.hpp"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/writer.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::rawmessage {
namespace {

using testsupport::testmail::Msg;

// Drains the body to its end, so a second call on the same entity finds nothing left. EXPECT is
// used because gtest's ASSERT macros need a void function; a failed read is reported and then
// compared as an empty string.
std::string body(const RawEntity& e) {
  auto b = ReadAll(*e.Body);
  EXPECT_TRUE(b) << Msg(b.error());
  return b ? *b : "";
}

// The line that holds only blanks is a continuation of the first field and does not end the
// header. Only the truly empty line does, which is why three fields are expected and the X-Empty
// field still counts as one.
TEST(Read, KeepsRawFieldsAndUnfoldsValues) {
  const std::string text =
      "subject:  Hello\n"
      "\tworld  \n"
      "  \n"
      "X-Empty:\n"
      "MIME-version: 1.0\r\n"
      "\n"
      "body line 1\n" +
      std::string(10000, 'x');
  // The step sizes lie on both sides of the 4096-byte read buffer, and the body is longer than
  // that buffer. Fields, raw bytes and body must come out the same for every step.
  for (size_t step : {1, 7, 5000}) {
    auto e = Read(std::make_shared<testsupport::testmail::TrickleReader>(text, step));
    ASSERT_TRUE(e) << Msg(e.error());
    const auto& f = e->header.List();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].key, "Subject");
    EXPECT_EQ(f[0].value, "Hello world");
    // Raw text keeps the letter case of the name, the double blank and the folds, but each bare LF
    // has become CRLF. The key is put in canonical case and the value is unfolded and trimmed.
    EXPECT_EQ(f[0].raw, "subject:  Hello\r\n\tworld  \r\n  \r\n");
    EXPECT_EQ(f[1].key, "X-Empty");
    EXPECT_EQ(f[1].value, "");
    EXPECT_EQ(f[2].key, "Mime-Version");
    EXPECT_EQ(f[2].raw, "MIME-version: 1.0\r\n");
    // Bytes buffered past the header stay part of the body.
    EXPECT_EQ(body(*e), "body line 1\n" + std::string(10000, 'x')) << step;
  }
}

// A continuation line needs a field before it to belong to, so as the very first line it makes
// Read fail. The message quotes the line without its line end.
TEST(Read, RefusesAContinuationLineFirst) {
  auto e = Read(StringReader(" Subject: x\r\n\r\n"));
  ASSERT_FALSE(e);
  EXPECT_EQ(Msg(e.error()), R"(malformed MIME header initial line: " Subject: x")");
  // Blanks around the name are allowed.
  e = Read(StringReader("Subject : x\r\n\r\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->header.Get("subject"), "x");
}

// A line that cannot be a field (no colon, or a name with a blank or a byte outside printable
// ASCII; an mbox "From " line is one) is kept where it stands with its continuation lines, so
// that the header is written back as read, and is no field for lookups and iterators.
TEST(Read, KeepsLinesThatAreNoFieldAsBytesOnly) {
  // The mbox lines do contain a colon, inside the time: in the first case the text before it is
  // "From someone Fri Apr 06 16", which has blanks and so cannot be a field name. A kept line
  // takes its continuation lines with it, as the third case shows.
  struct {
    std::string text;
    std::vector<std::string> raws;  // List() as read; "!" marks a line that is no field
    std::string body;
  } cases[] = {
      {"From someone Fri Apr 06 16:46:09 2001\nSubject: x\n\nbody",
       {"!From someone Fri Apr 06 16:46:09 2001\r\n", "Subject: x\r\n"}, "body"},
      {"From someone@example.com Wed Apr 17 09:00:00 2024\r\n\r\nbody",
       {"!From someone@example.com Wed Apr 17 09:00:00 2024\r\n"}, "body"},
      {"Subject: x\r\nno colon here\r\n  and its continuation\r\nTo: a@b\r\n\r\n",
       {"Subject: x\r\n", "!no colon here\r\n  and its continuation\r\n", "To: a@b\r\n"}, ""},
      {"Sub\x7Fject: y\r\nSubject: x\r\n\r\n", {"!Sub\x7Fject: y\r\n", "Subject: x\r\n"}, ""},
      {"Sub ject: y\r\nSubject: x\r\n\r\n", {"!Sub ject: y\r\n", "Subject: x\r\n"}, ""},
      {"Subject: x\nSub\x01ject: y\n\nbody", {"Subject: x\r\n", "!Sub\x01ject: y\r\n"}, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Read(StringReader(c.text));
    ASSERT_TRUE(e) << Msg(e.error());
    std::vector<std::string> raws;
    for (const auto& f : e->header.List()) raws.push_back((f.noField ? "!" : "") + f.raw);
    EXPECT_EQ(raws, c.raws);
    EXPECT_EQ(body(*e), c.body);
    // Only the fields are seen.
    const bool hasSubject = c.text.find("Subject: x") != std::string::npos;
    EXPECT_EQ(e->header.Get("Subject"), hasSubject ? "x" : "");
    // Every case with a Subject has exactly one line that is no field, hence the minus one: the
    // third case lists three entries and has two fields. The case without a Subject holds nothing
    // but such a line, so its count is zero.
    EXPECT_EQ(e->header.Len(), hasSubject ? c.raws.size() - 1 : 0u);
    // The map has one entry per name, so its size equals the field count only because no case
    // repeats a name.
    EXPECT_EQ(e->header.Map().size(), e->header.Len());
    auto fields = e->header.Fields();
    EXPECT_EQ(fields.Len(), e->header.Len());
    while (fields.Next()) EXPECT_TRUE(fields.Key() == "Subject" || fields.Key() == "To") << fields.Key();
    // Asking for the empty name must not turn up the kept lines. The fallback "?" below tells a
    // failed lookup from a successful one that found nothing.
    EXPECT_FALSE(e->header.Has(""));
    EXPECT_EQ(e->header.Raw("").value_or("?"), "");
    // Written back as read.
    std::string out;
    StringOutput w(out);
    ASSERT_TRUE(WriteHeader(w, e->header));
    std::string expected;
    for (const auto& r : c.raws) expected += r.starts_with("!") ? r.substr(1) : r;
    // The expected text is joined from the raw entries, not from the input, because LF line ends
    // were already turned into CRLF on reading. The last CRLF is the empty line that closes the
    // header.
    EXPECT_EQ(out, expected + "\r\n");
  }
}

// The end of the stream closes the header just as an empty line would. The last field counts even
// without its own line end, and an empty stream gives a valid entity with no fields.
TEST(Read, MissingEmptyLineIsNoError) {
  auto e = Read(StringReader("To: a@b\r\nSubject: s"));
  ASSERT_TRUE(e) << Msg(e.error());
  EXPECT_EQ(e->header.Len(), 2u);
  EXPECT_EQ(e->header.Get("Subject"), "s");
  EXPECT_EQ(body(*e), "");

  auto empty = Read(StringReader(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header.Len(), 0u);
  EXPECT_EQ(body(*empty), "");
}

TEST(Read, MediaTypeCachedAtCreation) {
  struct {
    std::string contentType;  // empty: no field
    std::string mediaType;
    Params params;
    bool multipart;
  } cases[] = {
      {"", "text/plain", {}, false},
      {"Multipart/Mixed; Boundary=\"b1\"", "multipart/mixed", {{"boundary", "b1"}}, true},
      // A parameter name without a value: the raw value is the type, and being "multipart/..."
      // the entity still gets a part reader, with an empty boundary.
      {"multipart/mixed; foo", "multipart/mixed; foo", {}, true},
      {"text/html; charset*=utf-8''%C3%A9t%C3%A9", "text/html", {{"charset", "\xC3\xA9t\xC3\xA9"}}, false},
  };
  for (const auto& c : cases) {
    // An empty table entry adds no field at all, so the message starts with the empty line and the
    // default type text/plain is tested.
    std::string text = c.contentType.empty() ? "" : "Content-Type: " + c.contentType + "\r\n";
    auto e = Read(StringReader(text + "\r\nbody"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->MediaType(), c.mediaType) << c.contentType;
    EXPECT_EQ(e->MediaParams(), c.params) << c.contentType;
    auto mr = e->MultipartReader();
    EXPECT_EQ(mr != nullptr, c.multipart) << c.contentType;
    // Only the row with the nameless value gets here: it is multipart by its prefix but has no
    // boundary parameter. GetBoundary gives an empty string, and NextPart refuses before it reads
    // a line.
    if (mr && c.params.empty()) {
      EXPECT_EQ(mr->GetBoundary(), "");
      auto p = mr->NextPart();
      ASSERT_FALSE(p);
      EXPECT_EQ(Msg(p.error()), "multipart: boundary is empty");
    }
    // Changing the header later does not change the cached type.
    e->header.Set("Content-Type", "image/png");
    EXPECT_EQ(e->MediaType(), c.mediaType);
  }
}

// A missing Content-Type has a default and no error, while a missing Content-Disposition has no
// default and reports one.
TEST(Header, ContentTypeAndDisposition) {
  Header h;
  auto ct = h.ContentType();
  EXPECT_EQ(ct.MediaType, "text/plain");
  EXPECT_FALSE(ct.Err);
  auto cd = h.ContentDisposition();
  EXPECT_EQ(cd.MediaType, "");
  EXPECT_TRUE(cd.Params.empty());
  EXPECT_EQ(Msg(cd.Err), "mime: no media type");

  // "Charset" is written before "boundary" because the names are sorted before they are
  // lower-cased, and "C" (0x43) comes before "b" (0x62). The boundary value is quoted because it
  // contains a blank.
  h.SetContentType("Multipart/Mixed", {{"boundary", "a b"}, {"Charset", "x"}});
  // Parameters in byte order of their names as given, written lower-cased.
  EXPECT_EQ(h.Get("Content-Type"), "multipart/mixed; charset=x; boundary=\"a b\"");
  // Bytes outside ASCII make the writer use the extended form with a star and percent escapes.
  // Reading it back gives the plain key "filename" and the original bytes.
  h.SetContentDisposition("attachment", {{"filename", "r\xC3\xA9sum\xC3\xA9.txt"}});
  EXPECT_EQ(h.Get("Content-Disposition"), "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.txt");
  cd = h.ContentDisposition();
  EXPECT_EQ(cd.MediaType, "attachment");
  EXPECT_EQ(cd.Params.at("filename"), "r\xC3\xA9sum\xC3\xA9.txt");
  // A type with a blank in it cannot be formatted, and Get then gives an empty string, not the
  // previous value.
  h.SetContentType("bad type", {});
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(Header, AddedFieldsGoOnTop) {
  auto e = Read(StringReader("Subject: lower\r\nTo: a@b\r\n\r\n"));
  ASSERT_TRUE(e);
  Header& h = e->header;
  // Add puts the new field above the existing ones, so Get and Raw, which take the first match,
  // now see "upper", and Values lists it first.
  h.Add("subject", "upper");
  EXPECT_EQ(h.Get("SUBJECT"), "upper");
  EXPECT_EQ(h.Values("Subject"), (std::vector<std::string>{"upper", "lower"}));
  EXPECT_EQ(h.Map().at("Subject"), (std::vector<std::string>{"upper", "lower"}));
  EXPECT_TRUE(h.Has("to"));
  EXPECT_EQ(*h.Raw("Subject"), "Subject: upper\r\n");

  auto fields = h.FieldsByKey("subject");
  EXPECT_EQ(fields.Len(), 2u);
  std::vector<std::string> seen;
  while (fields.Next()) seen.push_back(fields.Value());
  EXPECT_EQ(seen, (std::vector<std::string>{"upper", "lower"}));

  // The copy is taken before Set so that the checks below can show that the two headers share no
  // field list. Set replaces both Subject fields with a single one at the top.
  Header copy = h.Copy();
  h.Set("Subject", "only");
  EXPECT_EQ(h.Values("Subject"), (std::vector<std::string>{"only"}));
  EXPECT_EQ(copy.Values("Subject"), (std::vector<std::string>{"upper", "lower"}));
  EXPECT_EQ(h.List().front().key, "Subject");
  h.Del("subject");
  EXPECT_FALSE(h.Has("Subject"));
  EXPECT_EQ(h.Get("Subject"), "");
  EXPECT_EQ(*h.Raw("Subject"), "");

  // A raw field keeps every byte when read back with Raw. Its value loses only the blanks after
  // the colon; the run of blanks inside stays.
  h.AddRaw("X-Raw:  kept   as is\r\n");
  EXPECT_EQ(h.Get("x-raw"), "kept   as is");
  EXPECT_EQ(*h.Raw("X-Raw"), "X-Raw:  kept   as is\r\n");
}

// Deleting the first A must leave the iterator so that Next gives B and not the second A. B and C
// both being kept shows that no field is skipped after a deletion, even when the deleted one was
// the first.
TEST(Header, IteratorDeleteMovesToNextField) {
  auto e = Read(StringReader("A: 1\r\nB: 2\r\nA: 3\r\nC: 4\r\n\r\n"));
  ASSERT_TRUE(e);
  auto all = e->header.Fields();
  EXPECT_EQ(all.Len(), 4u);
  std::vector<std::string> kept;
  while (all.Next()) {
    if (all.Key() == "A") {
      all.Del();
      continue;
    }
    kept.push_back(all.Key() + "=" + all.Value() + "|" + *all.Raw());
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"B=2|B: 2\r\n", "C=4|C: 4\r\n"}));
  EXPECT_EQ(e->header.Len(), 2u);
}

// In the first Subject the blank between the two encoded words is dropped, and the blank in the
// result comes from the "_" of the second word. Its =F6 is an ISO-8859-1 byte, which becomes the
// two UTF-8 bytes C3 B6.
TEST(Header, TextDecodesOnlyThroughTheIterator) {
  auto e = Read(StringReader(
      "Subject: =?UTF-8?B?SGVsbG8=?= =?iso-8859-1?q?_w=F6rld?=\r\n"
      "Subject: =?KOI8-R?B?8NLJ18XU?= there\r\n\r\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->header.Text("Subject"), "=?UTF-8?B?SGVsbG8=?= =?iso-8859-1?q?_w=F6rld?=");
  auto f = e->header.FieldsByKey("Subject");
  ASSERT_TRUE(f.Next());
  auto t = f.Text();
  EXPECT_FALSE(t.Err);
  EXPECT_EQ(t.Text, "Hello w\xC3\xB6rld");
  ASSERT_TRUE(f.Next());
  t = f.Text();
  // An unhandled character set gives back the whole value untouched along with the error, so the
  // caller can still show something.
  EXPECT_EQ(t.Text, "=?KOI8-R?B?8NLJ18XU?= there");
  EXPECT_EQ(Msg(t.Err), "mime: unhandled charset \"KOI8-R\"");
  EXPECT_FALSE(f.Next());
}

// Collects each part as its X-N value, a colon and its body. ErrEOF is the normal end and leaves
// *err alone; any other error is stored, and the parts found before it are still returned. The
// body must be read before the next NextPart call, which makes the old part's reader return
// ErrEOF.
std::vector<std::string> partBodies(MultipartReader& mr, Error* err) {
  std::vector<std::string> out;
  for (;;) {
    auto p = mr.NextPart();
    if (!p) {
      if (!Is(p.error(), common::message::ErrEOF)) *err = p.error();
      return out;
    }
    auto b = ReadAll(*p->Body);
    out.push_back(p->header.Get("X-N") + ":" + (b ? *b : "!" + Msg(b.error())));
  }
}

// The line end before a delimiter belongs to the delimiter: in the LF-only case "one\n\n--b" gives
// "one\n". With no close delimiter, a trailing CRLF is first held back as a possible delimiter
// start and handed out once the source has ended. In "\r\n--bb" the byte after the prefix is
// neither a hyphen, a blank nor a line end, so the line is content.
TEST(NextPart, FramingCases) {
  struct {
    std::string name;
    std::string body;
    std::vector<std::string> parts;
    std::string err;
  } cases[] = {
      {"preamble skipped, epilogue ignored",
       "preamble\r\n--b\r\nX-N: 1\r\n\r\none\r\n--b\r\nX-N: 2\r\n\r\ntwo\r\n--b--\r\nepilogue",
       {"1:one", "2:two"}, ""},
      {"LF-only line ends",
       "--b\nX-N: 1\n\none\n\n--b\nX-N: 2\n\ntwo\n--b--\n", {"1:one\n", "2:two"}, ""},
      {"transport padding after delimiters",
       "--b  \r\nX-N: 1\r\n\r\none\r\n--b--\t\r\n", {"1:one"}, ""},
      {"empty part body", "--b\r\nX-N: 1\r\n\r\n--b--\r\n", {"1:"}, ""},
      {"quoted-printable is not decoded",
       "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\n\r\n--b--\r\n",
       {":a=3Db=\r\n"}, ""},
      {"a longer boundary inside the content is content",
       "--b\r\n\r\nx\r\n--bb\r\ny\r\n--b--", {":x\r\n--bb\r\ny"}, ""},
      // A missing close delimiter ends the last part at the end of the body.
      {"no closing delimiter", "--b\r\nX-N: 1\r\n\r\none", {"1:one"}, ""},
      {"no closing delimiter, line end kept", "--b\r\nX-N: 1\r\n\r\none\r\n", {"1:one\r\n"}, ""},
      // Delimiters are whole lines: a line that only begins with one is content.
      {"delimiter prefix is content", "--b\r\n\r\none\r\n--b--x\r\n", {":one\r\n--b--x\r\n"}, ""},
      {"boundary with a blank inside a longer one",
       "--b\r\nX-N: 1\r\n\r\n--b x\r\n--b x--\r\n--b--\r\n", {"1:--b x\r\n--b x--"}, ""},
      // A header that runs straight into the next delimiter: an empty body.
      {"part header without blank line",
       "--b\r\nX-N: 1\r\n--b\r\nX-N: 2\r\n\r\ntwo\r\n--b--\r\n", {"1:", "2:two"}, ""},
      {"part header without blank line, LF only", "--b\nX-N: 1\n--b--\n", {"1:"}, ""},
      {"no part at all", "just text\r\n", {}, "multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    auto e = Read(StringReader("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + c.body));
    ASSERT_TRUE(e) << c.name;
    auto mr = e->MultipartReader();
    ASSERT_TRUE(mr) << c.name;
    EXPECT_EQ(mr->GetBoundary(), "b");
    Error err;
    auto got = partBodies(*mr, &err);
    EXPECT_EQ(got, c.parts) << c.name;
    // An empty expected error means that the walk must end with ErrEOF.
    EXPECT_EQ(err ? Msg(err) : "", c.err) << c.name;
  }
}

// boundary="" is a boundary all the same: delimiter lines are "--" and "----", as other readers
// take them, so that no text is lost. Only an absent parameter fails (MediaTypeCachedAtCreation).
TEST(NextPart, EmptyBoundaryParameterFramesWithBareHyphens) {
  // The delimiter prefix is just "--" here. In the last case "---x" fails at the second hyphen of
  // an optional "--", and "-----" fails because a fifth hyphen follows the close mark, so both
  // stay in the part. The final "----" has no line end and is closed by the end of the data.
  struct {
    std::string body;
    std::vector<std::string> parts;
  } cases[] = {
      {"preamble\r\n--\r\nX-N: 1\r\n\r\none\r\n--\r\nX-N: 2\r\n\r\ntwo\r\n----\r\nepilogue", {"1:one", "2:two"}},
      {"--\nX-N: 1\n\none\n----\n", {"1:one"}},
      // Longer runs of hyphens are content; a delimiter may carry transport padding.
      {"--\r\n\r\na\r\n---x\r\n-----\r\nb\r\n-- \r\nX-N: 2\r\n\r\nc\r\n----", {":a\r\n---x\r\n-----\r\nb", "2:c"}},
  };
  for (const auto& c : cases) {
    auto e = Read(StringReader("Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n" + c.body));
    ASSERT_TRUE(e);
    auto mr = e->MultipartReader();
    ASSERT_TRUE(mr);
    EXPECT_EQ(mr->GetBoundary(), "");
    Error err;
    EXPECT_EQ(partBodies(*mr, &err), c.parts) << c.body;
    EXPECT_FALSE(err) << Msg(err);
  }
}

TEST(NextPart, DiscardsUnreadRestAndWalksNestedParts) {
  auto e = Read(StringReader(
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\n\r\nfirst\r\n--inner\r\n\r\nsecond\r\n--inner--\r\n"
      "--outer\r\nX-N: 2\r\n\r\n" +
      std::string(9000, 'z') + "\r\n--outer\r\nX-N: 3\r\n\r\nthree\r\n--outer--\r\n"));
  ASSERT_TRUE(e);
  auto outer = e->MultipartReader();
  auto p1 = outer->NextPart();
  ASSERT_TRUE(p1);
  // The inner reader takes its bytes from the body of p1, which in turn reads the outer stream. It
  // works only until the outer reader moves on to its next part.
  auto inner = p1->MultipartReader();
  ASSERT_TRUE(inner);
  auto i1 = inner->NextPart();
  ASSERT_TRUE(i1);
  EXPECT_EQ(body(*i1), "first");
  // The second inner part and the big second outer part are left unread.
  auto p2 = outer->NextPart();
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->header.Get("X-N"), "2");
  char buf[10];
  // Reading at most 10 of the 9000 bytes leaves the part half read, so the next call must skip the
  // rest from the middle. That rest is larger than the 4096-byte skip buffer and takes several
  // reads.
  ASSERT_TRUE(p2->Body->Read(buf));
  auto p3 = outer->NextPart();
  ASSERT_TRUE(p3);
  EXPECT_EQ(body(*p3), "three");
  EXPECT_TRUE(Is(outer->NextPart().error(), common::message::ErrEOF));
  EXPECT_TRUE(outer->Close());
}

TEST(NextPart, HostileNestingIsBounded) {
  std::string text;
  // This makes 150 levels, each the first part of the one before. Parts get depths 1 to 100, and
  // the reader made for the part at depth 100 refuses, so exactly 100 calls succeed and the rest
  // of the text is never parsed.
  const int levels = kMaxNesting + 50;
  for (int i = 0; i < levels; ++i) {
    text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
  }
  text += "\r\nleaf\r\n";
  auto e = Read(StringReader(text));
  ASSERT_TRUE(e);
  RawEntity cur = *e;
  int depth = 0;
  Error err;
  std::vector<std::shared_ptr<MultipartReader>> readers;  // keep each level's stream alive
  while (auto mr = cur.MultipartReader()) {
    readers.push_back(mr);
    auto p = mr->NextPart();
    if (!p) {
      err = p.error();
      break;
    }
    cur = *p;
    ++depth;
  }
  EXPECT_EQ(depth, kMaxNesting);
  EXPECT_EQ(Msg(err), "multipart: parts nested deeper than 100 levels");
}

// Whatever the bytes, reading and walking ends, and writing the message back copies its body
// unchanged after the header.
TEST(Read, MutatedMessagesAreWalkedAndWrittenBack) {
  const std::string seed =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\npre\r\n"
      "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
      "--i\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
      "--i\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; "
      "charset=koi8-r\r\n\r\n=F0=D2=C9\r\n--i--\r\n"
      "--o\r\nSubject: =?UTF-8?B?SGk=?=\r\n\r\nplain\r\n--o--\r\n";
  // The fixed seed makes every run produce the same messages, so a failure can be repeated. Each
  // round makes one to six edits: overwrite a byte, erase up to eight, or insert a copy of up to
  // 39 bytes from the message itself.
  std::mt19937 rng(2023);
  const std::string alphabet = "-\r\n:;= \"abio=?Q\x00\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string m = seed;
    for (int k = static_cast<int>(rng() % 6); k >= 0; --k) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, m.substr(rng() % m.size(), rng() % 40)); break;
      }
      // The message must never be empty here, because the next edit takes a remainder by its size.
      if (m.empty()) m = "x";
    }
    auto first = Read(StringReader(m));
    // A mutation can make the header one that Read refuses, such as a continuation line at the
    // top. Such a round has nothing to walk or write.
    if (!first) continue;
    // A std::function lets the lambda call itself for nested parts. The recursion is bounded
    // because NextPart refuses beyond kMaxNesting, and any error simply ends that level. The cap
    // of 1000 parts turns an endless iteration into a test failure.
    std::function<void(const RawEntity&)> walk = [&](const RawEntity& e) {
      if (auto mr = e.MultipartReader()) {
        for (int parts = 0; parts < 1000; ++parts) {
          auto p = mr->NextPart();
          if (!p) return;
          walk(*p);
          auto f = p->header.Fields();
          while (f.Next()) (void)f.Text();
        }
        FAIL() << "more parts than bytes";
      }
      auto text = TextBodyReader(e.header.Get("Content-Transfer-Encoding"),
                                 e.MediaParams().contains("charset") ? e.MediaParams().at("charset") : "us-ascii",
                                 e.Body);
      (void)ReadAll(*text.reader);
    };
    walk(*first);

    // The message is parsed anew for the expected body and once more for writing, since each body
    // stream can be read only once and the walk has used up the first.
    auto again = Read(StringReader(m));
    ASSERT_TRUE(again);
    auto body = ReadAll(*again->Body);
    ASSERT_TRUE(body);
    auto e = Read(StringReader(m));
    std::string out;
    StringOutput sink(out);
    auto st = e->WriteTo(sink);
    ASSERT_TRUE(st) << Msg(st.error());
    // Only the end of the output is compared, because writing may change the header, for instance
    // by adding Mime-Version. The body must follow the empty line byte for byte.
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + *body)) << m;
  }
}

TEST(MessageAdapters, ReadFromAndWriteToAMessageReaderWriter) {
  auto src = helpers::NewBytesReaderWriter("Subject: s\r\n\r\n" + std::string(20000, 'b'));
  auto e = Read(MessageReader(*src));
  ASSERT_TRUE(e) << Msg(e.error());
  auto dst = helpers::NewBytesReaderWriter("");
  auto out = MessageOutput(*dst);
  ASSERT_TRUE(e->WriteTo(*out));
  // Writing leaves the position at the end, so the destination is rewound before it is read back.
  // The expected text has a Mime-Version field on top that the source lacked; the writer added it.
  ASSERT_TRUE(dst->Seek(0, common::message::SeekStart));
  EXPECT_EQ(*dst->ReadAll(), "Mime-Version: 1.0\r\nSubject: s\r\n\r\n" + std::string(20000, 'b'));
}

}  // namespace
}  // namespace vesk::common::rawmessage
