// One table of awkward messages appended to the Maildir storage's INBOX and to this storage's:
// the BODY, BODYSTRUCTURE and ENVELOPE texts each folder answers must equal each other and the
// expected texts. The messages are 7-bit, so the conversion to UTF-8 that this storage applies to
// stored texts leaves them as the Maildir storage builds them; the one 8-bit message shows the
// single allowed difference (its subject converted to UTF-8, the literal counting the new bytes).
// The subject is long enough for the character-set detector: ten Latin-1 bytes alone match no
// character set but the wide forms, which header values never take, and stay as they are.
#include <filesystem>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

constexpr std::string_view kMaildirRoot = "plugins|2|maildirStorage";

// One row: a raw message and the texts both storages must answer for it. The bytes in `message`
// are written as they stand, with no line-end conversion, so a row can test a bare LF. The row's
// place in the table also matters: row i is read back as UID i + 1.
struct Case {
  std::string name;
  std::string message;
  std::string body;
  std::string bodystructure;
  std::string envelope;
  // The Maildir storage's ENVELOPE where it differs: it keeps the bytes of a value instead of
  // converting them to UTF-8, each byte that is no UTF-8 written as U+FFFD.
  std::string maildirEnvelope = "";
};

// The header every case starts with unless it brings its own.
constexpr std::string_view kHead = "From: a@example.org\r\nSubject: s\r\n";

// 101 bytes of ISO-8859-1 French: enough text for the character-set detector.
const std::string kLatin1Subject =
    "Le caf\xe9 cr\xe8me \xe0 la fran\xe7" "aise est pr\xe9" "f\xe9r\xe9 par les \xe9l\xe8ves de l'\xe9"
    "cole d'\xe9t\xe9, tr\xe8s agr\xe9" "able au d\xe9jeuner!!";

// "при" and "пр" in UTF-8.
const std::string kPri = "\xd0\xbf\xd1\x80\xd0\xb8";
// The first segment of a filename split in two under RFC 2231. The second segment is the plain
// ASCII "i.txt", so the joined value has 4 + 5 = 9 bytes, the {9} of that row. kPri with ".txt"
// has 6 + 4 = 10.
const std::string kPr = "\xd0\xbf\xd1\x80";

// The ENVELOPE of a message with only kHead, and its part after the subject.
const std::string kAddressesA =
    R"(((NIL NIL "a" "example.org")) ((NIL NIL "a" "example.org")) ((NIL NIL "a" "example.org")) )"
    R"(NIL NIL NIL NIL NIL))";
// Must stay below kAddressesA: these strings are built at start-up in the order they are written,
// and this one copies the other. The parenthesis opened here is closed by the last character of
// kAddressesA. The sender and reply-to lists there repeat the From address because the header
// names neither.
const std::string kEnvelopeS = R"((NIL "s" )" + kAddressesA;

// `latin1` with each 8-bit byte replaced by `with(byte)`.
template <typename F>
std::string Recoded(std::string_view latin1, F with) {
  // Bytes below 0x80 pass through unchanged, so only the replaced bytes change the length.
  // kLatin1Subject has 101 bytes, 15 of them 8-bit. Two bytes for each of those give 101 + 15 =
  // 116, and the three bytes of U+FFFD give 101 + 30 = 131, the two literal sizes in the "8-bit
  // subject" row.
  std::string out;
  for (char c : latin1) {
    // Where char is signed, a byte such as 0xe9 is negative and would pass the `< 0x80` test
    // below, so it is compared as unsigned.
    const auto b = static_cast<unsigned char>(c);
    out += b < 0x80 ? std::string(1, c) : with(b);
  }
  return out;
}
std::string Latin1ToUtf8(std::string_view latin1) {
  return Recoded(latin1, [](unsigned char b) {
    // The two-byte UTF-8 form, enough for 0x80 to 0xff, where the Latin-1 byte equals the code
    // point. For 0xe9 the top two bits give 0xc0 | 3 = 0xc3 and the low six give 0x80 | 0x29 =
    // 0xa9, which is "é".
    return std::string{static_cast<char>(0xc0 | b >> 6), static_cast<char>(0x80 | (b & 0x3f))};
  });
}

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. Both storages get the rows in this order, and the tests match answers to rows by
// index. A new row can go anywhere, as long as the storages accept its message.
const std::vector<Case>& cases() {
  // Sizes in the expected texts count octets with CRLF line ends: the body "a\nb" counts as 4
  // octets and 1 line. The line end before a delimiter belongs to the delimiter, so "first" is 5
  // octets and 0 lines. The embedded message of 110 is 98 octets of header fields, 2 for the blank
  // line and 10 of body. The rows of 100 and 101 bytes hold the limit from both sides: the longer
  // subject becomes a literal, {101}, as do values with 8-bit bytes. Multipart parameters such as
  // the boundary appear in BODYSTRUCTURE but not in BODY.
  static const std::vector<Case> table = {
      {"empty body", std::string(kHead) + "\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0))",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"no header fields", "\r\nonly a body\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 13 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 13 1 NIL NIL NIL NIL))",
       R"((NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"missing Content-Type", std::string(kHead) + "\r\nline one\r\nline two\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 20 2))",
       R"(("text" "plain" NIL NIL NIL "7bit" 20 2 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"type without subtype", std::string(kHead) + "Content-Type: text\r\n\r\nx\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"message/rfc822 inside multipart",
       std::string(kHead) +
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "preamble\r\n--outer\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nfirst\r\n"
           "--outer\r\nContent-Type: message/rfc822\r\n\r\n"
           "From: Inner <in@example.net>\r\nTo: x@example.com\r\nSubject: inner\r\n"
           "Message-ID: <inner@example.net>\r\n\r\ninner body\r\n"
           "--outer--\r\n",
       R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 5 0)("message" "rfc822" NIL NIL NIL )"
           R"("7bit" 110 (NIL "inner" (("Inner" NIL "in" "example.net")) (("Inner" NIL "in" )"
           R"("example.net")) (("Inner" NIL "in" "example.net")) ((NIL NIL "x" "example.com")) NIL NIL )"
           R"(NIL "<inner@example.net>") ("text" "plain" NIL NIL NIL "7bit" 10 0) 5) "mixed"))",
       R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 5 0 NIL NIL NIL NIL)("message" )"
           R"("rfc822" NIL NIL NIL "7bit" 110 (NIL "inner" (("Inner" NIL "in" "example.net")) (("Inner" )"
           R"(NIL "in" "example.net")) (("Inner" NIL "in" "example.net")) ((NIL NIL "x" "example.com")) )"
           R"(NIL NIL NIL "<inner@example.net>") ("text" "plain" NIL NIL NIL "7bit" 10 0 NIL NIL NIL NIL) )"
           R"(5 NIL NIL NIL NIL) "mixed" ("boundary" "outer") NIL NIL NIL))",
       kEnvelopeS},
      {"nested multipart",
       std::string(kHead) +
           "Content-Type: multipart/mixed; boundary=a\r\n\r\n"
           "--a\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
           "--b\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--b--\r\n"
           "--a\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <img1>\r\n"
           "Content-Description: a dot\r\n\r\niVBORw0KGgo=\r\n--a--\r\n",
       R"(((("text" "plain" NIL NIL NIL "7bit" 5 0)("text" "html" NIL NIL NIL "7bit" 11 0) )"
           R"("alternative")("image" "png" NIL "<img1>" "a dot" "base64" 12) "mixed"))",
       R"(((("text" "plain" NIL NIL NIL "7bit" 5 0 NIL NIL NIL NIL)("text" "html" NIL NIL NIL "7bit" )"
           R"(11 0 NIL NIL NIL NIL) "alternative" ("boundary" "b") NIL NIL NIL)("image" "png" NIL )"
           R"("<img1>" "a dot" "base64" 12 NIL NIL NIL NIL) "mixed" ("boundary" "a") NIL NIL NIL))",
       kEnvelopeS},
      {"empty multipart", std::string(kHead) + "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z--\r\n",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0) "mixed"))",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL) "mixed" ("boundary" "z") NIL NIL )"
           R"(NIL))",
       kEnvelopeS},
      {"RFC 2231 parameters",
       std::string(kHead) +
           "Content-Type: application/octet-stream; name*=UTF-8''%D0%BF%D1%80%D0%B8.txt\r\n"
           "Content-Disposition: attachment; filename*0*=UTF-8''%D0%BF%D1%80; filename*1=\"i.txt\"\r\n"
           "Content-Language: ru\r\nContent-Location: http://example.org/x\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n",
       "(\"application\" \"octet-stream\" (\"name\" {10}\r\n" + kPri + ".txt) NIL NIL \"base64\" 6)",
       "(\"application\" \"octet-stream\" (\"name\" {10}\r\n" + kPri + ".txt) NIL NIL \"base64\" 6 NIL "
       "(\"attachment\" (\"filename\" {9}\r\n" + kPr + "i.txt)) (\"ru\") \"http://example.org/x\")",
       kEnvelopeS},
      {"encoded-word names",
       "From: =?UTF-8?B?0JDQvdC90LA=?= <ann@example.org>\r\nTo: \"Bob, Jr.\" <bob@example.org>, "
       "undisclosed: ;\r\nCc: <c@example.org>\r\nSubject: =?ISO-8859-1?Q?caf=E9?=\r\n"
       "Content-Type: text/plain; name=\"=?UTF-8?B?0L/RgNC4LnR4dA==?=\"\r\n\r\nbody\r\n",
       R"(("text" "plain" ("name" "=?UTF-8?B?0L/RgNC4LnR4dA==?=") NIL NIL "7bit" 6 1))",
       R"(("text" "plain" ("name" "=?UTF-8?B?0L/RgNC4LnR4dA==?=") NIL NIL "7bit" 6 1 NIL NIL NIL NIL))",
       R"((NIL "=?ISO-8859-1?Q?caf=E9?=" (("=?UTF-8?B?0JDQvdC90LA=?=" NIL "ann" "example.org")) )"
           R"((("=?UTF-8?B?0JDQvdC90LA=?=" NIL "ann" "example.org")) (("=?UTF-8?B?0JDQvdC90LA=?=" NIL )"
           R"("ann" "example.org")) (("Bob, Jr." NIL "bob" "example.org")) ((NIL NIL "c" "example.org")) )"
           R"(NIL NIL NIL))"},
      {"bare LF body", std::string(kHead) + "\r\na\nb",
       R"(("text" "plain" NIL NIL NIL "7bit" 4 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 4 1 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"capital type", std::string(kHead) + "Content-Type: TEXT/HTML; CHARSET=UTF-8\r\n\r\n<p>\r\n",
       R"(("TEXT" "HTML" ("charset" "UTF-8") NIL NIL "7bit" 5 1))",
       R"(("TEXT" "HTML" ("charset" "UTF-8") NIL NIL "7bit" 5 1 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"two slashes", std::string(kHead) + "Content-Type: image/vnd/x\r\nContent-Language: en, fr\r\n\r\nxx\r\n",
       R"(("image" "vnd" NIL NIL NIL "7bit" 4))",
       R"(("image" "vnd" NIL NIL NIL "7bit" 4 NIL NIL ("en" "fr") NIL))",
       kEnvelopeS},
      {"message/rfc822 with a parameter",
       std::string(kHead) + "Content-Type: message/rfc822; x=y\r\n\r\nSubject: in\r\n\r\nb\r\n",
       R"(("message" "rfc822" ("x" "y") NIL NIL "7bit" 18 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) )"
           R"(("text" "plain" NIL NIL NIL "7bit" 3 1) 3))",
       R"(("message" "rfc822" ("x" "y") NIL NIL "7bit" 18 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) )"
           R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL) 3 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"capital message/rfc822", std::string(kHead) + "Content-Type: MESSAGE/RFC822\r\n\r\nSubject: in\r\n\r\nb\r\n",
       R"(("MESSAGE" "RFC822" NIL NIL NIL "7bit" 18 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) )"
           R"(("text" "plain" NIL NIL NIL "7bit" 3 1) 3))",
       R"(("MESSAGE" "RFC822" NIL NIL NIL "7bit" 18 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) )"
           R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL) 3 NIL NIL NIL NIL))",
       kEnvelopeS},
      {"two parts, the second multipart",
       std::string(kHead) +
           "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n\r\none\r\n"
           "--a\r\nContent-Type: multipart/related; boundary=b\r\n\r\n--b\r\n\r\ntwo\r\n--b\r\n"
           "Content-Type: text/css\r\n\r\np{}\r\n--b--\r\n--a--\r\n",
       R"((("text" "plain" NIL NIL NIL "7bit" 3 0)(("text" "plain" NIL NIL NIL "7bit" 3 0)("text" )"
           R"("css" NIL NIL NIL "7bit" 3 0) "related") "mixed"))",
       R"((("text" "plain" NIL NIL NIL "7bit" 3 0 NIL NIL NIL NIL)(("text" "plain" NIL NIL NIL "7bit" )"
           R"(3 0 NIL NIL NIL NIL)("text" "css" NIL NIL NIL "7bit" 3 0 NIL NIL NIL NIL) "related" )"
           R"(("boundary" "b") NIL NIL NIL) "mixed" ("boundary" "a") NIL NIL NIL))",
       kEnvelopeS},
      {"subject of 100 bytes", "Subject: " + std::string(100, 'x') + "\r\n\r\nb\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))",
       R"((NIL )"
           R"("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" )"
           R"(NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"subject of 101 bytes", "Subject: " + std::string(101, 'x') + "\r\n\r\nb\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))",
       "(NIL {101}\r\n" + std::string(101, 'x') + " NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"quoted subject", "Subject: say \"hi\" \\ now\r\n\r\nb\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))",
       R"((NIL "say \"hi\" \\ now" NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"sender forms",
       "From: Ann <ann@example.org>\r\nSender: \r\nReply-To: <<>\r\nTo: nohost, x@y@z.example\r\n"
       "Date: Mon, 7 Feb 1994 21:52:25 -0800\r\nIn-Reply-To: <p@x>\r\n\r\nb\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))",
       R"(("Mon, 7 Feb 1994 21:52:25 -0800" NIL (("Ann" NIL "ann" "example.org")) (("Ann" NIL "ann" )"
           R"("example.org")) ((NIL NIL "" "MISSING_DOMAIN")) ((NIL NIL "nohost" "MISSING_DOMAIN")(NIL )"
           R"(NIL "x@y" "z.example")) NIL NIL "<p@x>" NIL))"},
      // The address entries are split leniently: "<<>" gives an empty mailbox, not NIL.
      {"Sender of an empty address", "From: ann@example.org\r\nSender: <<>\r\n\r\nb\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1))",
       R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL NIL NIL NIL))",
       R"((NIL NIL ((NIL NIL "ann" "example.org")) ((NIL NIL "" "MISSING_DOMAIN")) ((NIL NIL "ann" )"
           R"("example.org")) NIL NIL NIL NIL NIL))"},
      {"8-bit subject",
       "From: a@example.org\r\nSubject: " + kLatin1Subject + "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n"
       "caf\xe9\r\n",
       R"(("text" "plain" ("charset" "iso-8859-1") NIL NIL "7bit" 6 1))",
       R"(("text" "plain" ("charset" "iso-8859-1") NIL NIL "7bit" 6 1 NIL NIL NIL NIL))",
       "(NIL {116}\r\n" + Latin1ToUtf8(kLatin1Subject) + " " + kAddressesA,
       "(NIL {131}\r\n" + Recoded(kLatin1Subject, [](unsigned char) { return std::string("\xef\xbf\xbd"); }) + " " +
           kAddressesA},
  };
  return table;
}

// Fills both INBOXes from the table and reads the messages back in two ways: as the folders' own
// structure texts, through `run`, and as parsed messages, through `maildirView` and `pgView`. The
// second way turns every view into a list of text lines with `items`, so two storages with
// different readers can be compared line by line. `appendToBoth` must run before any of the
// reading helpers.
class StructureTableTest : public FolderTest {
protected:
  void TearDown() override {
    // `dir` is still empty when a test returned before appendToBoth, and then there is nothing to
    // remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    FolderTest::TearDown();
  }

  // Appends every case and answers "BODY\nBODYSTRUCTURE\nENVELOPE" for each, by UID.
  std::vector<std::string> run(types::ImapFolder& f) {
    // One entry is added for each row whatever happens, an error text in place of the answers if
    // need be, so entry i always belongs to row i.
    std::vector<std::string> out;
    // Counted here and raised only after a successful append, so a refused message does not use up
    // a number. This relies on the INBOX being empty at the start, with UIDs given from 1 upwards.
    uint64_t uid = 0;
    for (const Case& c : cases()) {
      auto rw = f.GetReaderWriterForNewMessage(ctx);
      if (!rw) {
        out.push_back("error: " + Text(rw.error()));
        continue;
      }
      (void)(*rw)->Write(c.message);
      // A fixed time, the same for every message, gives both storages the same input on each run.
      auto added = f.AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1'700'000'000));
      if (!added) {
        out.push_back("append error: " + Text(added.error()));
        continue;
      }
      // Only accepted messages add an id, so unlike `out` this list becomes shorter than the table
      // when one is refused.
      mids.push_back(*added);
      common::message::ImapMsgInfo info;
      info.Uid = ++uid;
      auto st = f.GetMsgBodystructure(ctx, info);
      auto env = f.GetMsgEnvelopeFields(ctx, info);
      // Errors are put into the text rather than reported here. The comparison with the expected
      // text then fails and shows the error beside the row's name.
      out.push_back((st ? st->Body + "\n" + st->Bodystructure : "error: " + Text(st.error())) + "\n" +
                    (env ? *env : "error: " + Text(env.error())));
    }
    return out;
  }

  // The Maildir INBOX in a fresh folder, and the PostgreSQL INBOX of alice@, each with every case
  // appended: texts[0] from Maildir, texts[1] from PostgreSQL.
  void appendToBoth() {
    // The process id and a random number keep test processes that run at the same time out of each
    // other's folders.
    dir = std::filesystem::temp_directory_path() / fmt::format("vesk-struct-{}-{}", getpid(), std::random_device{}());
    std::filesystem::create_directories(dir);
    auto md = maildir::mbox::GetInbox(ctx, kMaildirRoot, dir.string(), kDomain);
    // A failed ASSERT leaves only this helper, not the test that called it, so each test checks
    // the number of answers or ids before it uses an index.
    ASSERT_TRUE(md) << md.error().Message();
    maildirInbox = std::move(*md);
    texts[0] = run(*maildirInbox);
    // `run` appends to `mids`, so the Maildir ids are moved away before the second run. The
    // clear() is needed because a moved-from vector has no guaranteed content, and leftovers would
    // come before the PostgreSQL ids.
    maildirMids = std::move(mids);
    mids.clear();
    pgInbox = inbox();
    ASSERT_TRUE(pgInbox);
    texts[1] = run(*pgInbox);
  }

  // A fresh view of case `i` as each storage reads it back: the Maildir file of the message, and
  // the payload row of the PostgreSQL message in an in-memory reader-writer.
  std::unique_ptr<common::message::ImapMessage> maildirView(size_t i) {
    common::message::ImapMsgInfo info;
    // Rows count from 0 and UIDs from 1.
    info.Uid = i + 1;
    info.Mid = maildirMids[i];
    // The view is made from a file path, which is found by listing the folder's "cur" directory.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(maildirInbox->Path()) / "cur")) {
      // A Maildir file name is the id, a colon and then the flags. Matching the colon too keeps an
      // id from matching a longer one that starts with it. If no file matches, "path" stays unset.
      if (e.path().filename().string().starts_with(info.Mid + ":")) info.Params["path"] = e.path().string();
    }
    return maildirInbox->GetFetchImapMessage(ctx, info);
  }
  // Reads the stored bytes straight from the tables, past the folder code, so the test can check
  // what was really stored. The bytes are asked for as hex because a message may hold bytes that
  // are not valid text.
  std::string payload(size_t i) {
    const std::string hex = one(fmt::format(
        "select encode(p.data, 'hex') from \"{0}_message_payload\" p join \"{0}_message\" m on m.id = p.message_id "
        "join \"{0}_folder\" f on f.id = m.folder_id where f.name = 'INBOX' and m.uid = {1}",
        alicePrefix, i + 1));
    std::string bytes;
    // Two hex digits make one byte: "0d0a" gives 0x0d and 0x0a. Writing the bound as `k + 1 <
    // size` also holds for an empty string, where `size - 1` would wrap round to a huge number.
    for (size_t k = 0; k + 1 < hex.size(); k += 2) bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    return bytes;
  }
  std::unique_ptr<common::message::ImapMessage> pgView(size_t i) {
    auto v = imap_tools::GetRawImapMessage(ctx, common::helpers::NewBytesReaderWriter(payload(i)));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The null returned on failure becomes a "no view" line in `items`.
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }

  // Makes a failure an ordinary line of text, so the comparison also covers where each storage
  // fails and with what message.
  static std::string orError(const Result<std::string>& r) { return r ? *r : "error: " + Text(r.error()); }

  // Every item of `m` and of its parts, depth first through the multipart readers, one line each;
  // `paths` gets each entity's section path.
  static void walk(common::message::ImapMessage& m, const std::vector<int64_t>& path, Strings& out,
                   std::vector<std::vector<int64_t>>& paths) {
    // Recorded before the children are visited, so parents come before their parts. The root's
    // path is empty and its lines start with "[]".
    paths.push_back(path);
    const std::string at = fmt::format("[{}]", fmt::join(path, "."));
    auto h = m.GetHeader();
    const auto ct = h->ContentType();
    std::string params;
    for (const auto& [k, v] : ct.Params) params += " " + k + "=" + v;
    out.push_back(fmt::format("{} multipart {} type {}{}{}", at, m.IsMultipart(), ct.MediaType, params,
                              ct.Err ? " error: " + Text(ct.Err) : ""));
    // Next() has to be called before the first field is read, and it ends the loop when it answers
    // false. Fields are listed in the order the reader gives them, so a difference in order
    // between the storages shows up as well.
    for (auto f = h->GetFields(); f->Next();) {
      out.push_back(fmt::format("{} field {} | {} | {} | {}", at, f->Key(), orError(f->Raw()), orError(f->Text()),
                                f->Value()));
    }
    // Looks fields up by name, besides the listing above. A message without a Subject still gives
    // a line, so both storages must also agree on what a missing field answers.
    out.push_back(at + " Content-Type " + h->Get("Content-Type") + " | " + orError(h->Text("Subject")));
    if (!m.IsMultipart()) {
      out.push_back(at + " text " + orError(m.GetDecodedText()));
      return;
    }
    auto reader = m.MultipartReader();
    // Parts are numbered from 1, as in IMAP section paths, so the second part inside the first is
    // [1.2]. The loop has no other end than a failing NextPart. Its error text becomes the "end"
    // line, which makes both storages agree on how the parts end, not just on how many there are.
    for (int64_t n = 1;; ++n) {
      auto part = reader->NextPart();
      if (!part) {
        out.push_back(at + " end " + Text(part.error()));
        return;
      }
      // A copy, because `path` is still needed unchanged for the parts that follow.
      auto sub = path;
      sub.push_back(n);
      walk(**part, sub, out, paths);
    }
  }

  // The items of a view made by `make`: the walk, then each path's body and whole bytes taken
  // from a fresh view, then the whole message's bytes.
  template <typename Make>
  Strings items(Make make) {
    Strings out;
    std::vector<std::vector<int64_t>> paths;
    auto root = make();
    // `make` may answer null. The single line returned here then differs in count from the other
    // storage's list, unless that one has no view either.
    if (!root) return {"no view"};
    walk(*root, {}, out, paths);
    for (const auto& path : paths) {
      // A new view for each path, so that no body depends on what the walk or an earlier read left
      // behind in a reader. `view` is declared outside the lookup so that it outlives the use of
      // `part`.
      auto view = make();
      auto part = view ? view->GetPartBySectionNum(path) : nullptr;
      if (!part) {
        out.push_back(fmt::format("[{}] no part", fmt::join(path, ".")));
        continue;
      }
      out.push_back(fmt::format("[{}] body {}", fmt::join(path, "."), orError(part->GetBody())));
    }
    auto whole = make();
    out.push_back(whole ? "bytes " + whole->GetAsBytes() : "no view");
    return out;
  }

  std::filesystem::path dir;
  std::unique_ptr<maildir::mbox::folder> maildirInbox;
  std::unique_ptr<Folder> pgInbox;
  // The ids that AddMsg answered: `mids` collects those of the current `run`, `maildirMids` keeps
  // the Maildir ones for finding the files later.
  std::vector<std::string> mids, maildirMids;
  std::vector<std::string> texts[2];
};

TEST_F(StructureTableTest, BothFoldersAnswerTheExpectedTexts) {
  // Without a database there is nothing to compare, and the test ends before it creates a folder.
  if (!db) return;
  appendToBoth();
  const auto& maildirTexts = texts[0];
  const auto& pgTexts = texts[1];

  // `run` gives one entry per row even when a message is refused, so a wrong count here means that
  // appendToBoth stopped early. It has to be checked before the entries are read by index.
  ASSERT_EQ(maildirTexts.size(), cases().size());
  ASSERT_EQ(pgTexts.size(), cases().size());
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    const std::string want = c.body + "\n" + c.bodystructure + "\n";
    EXPECT_EQ(pgTexts[i], want + c.envelope) << c.name;
    // The structure texts must be the same on both storages; only the envelope may differ, and
    // only in a row that fills maildirEnvelope. In the "8-bit subject" row PostgreSQL must answer
    // {116} and Maildir {131}.
    EXPECT_EQ(maildirTexts[i], want + (c.maildirEnvelope.empty() ? c.envelope : c.maildirEnvelope)) << c.name;
  }
}

// The views each storage makes of a stored message (the Maildir file; this storage's payload in
// memory) give the same items: content types, header fields raw and decoded, decoded texts, part
// bodies by section path and the whole bytes; and the payload is the appended message verbatim.
TEST_F(StructureTableTest, ViewsOfBothStoragesGiveTheSameItems) {
  if (!db) return;
  appendToBoth();
  // An id is kept only for an accepted message. Equal counts therefore mean that none was refused,
  // and that maildirMids[i] and UID i + 1 both belong to row i.
  ASSERT_EQ(maildirMids.size(), cases().size());
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    EXPECT_EQ(payload(i), c.message) << c.name;
    // `items` calls the lambda again for each view it needs, and all of those calls happen before
    // it returns, so capturing `i` by reference is enough.
    const Strings fromMaildir = items([&] { return maildirView(i); });
    const Strings fromPg = items([&] { return pgView(i); });
    // ASSERT, because the loop below reads both lists by the same index and would run past the end
    // of a shorter one.
    ASSERT_EQ(fromMaildir.size(), fromPg.size()) << c.name;
    // Comparing item by item names the first line that differs instead of printing two whole
    // lists.
    for (size_t k = 0; k < fromPg.size(); ++k) EXPECT_EQ(fromMaildir[k], fromPg[k]) << c.name << " item " << k;
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
