/*
 * Drives the IMAP session's PLAIN and LOGIN exchanges over a socket pair and checks the replies,
 * the session's fields, the ban state and the journal. Run writes the client's lines and ends that
 * stream before the mechanism starts, then collects the replies, so one thread plays both ends.
 * That leaves both directions shut down, so a further exchange in the same test needs
 * NewConnection first. The journal is not reset between exchanges, so its checks cover the whole
 * test so far.
 */
#include "internal/engines/mail/imap/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/engines/mail/sasl/exchange_fixture_test.hpp"

namespace vesk::engines::mail::imap::session {
namespace {

using sasl::testing::B64;
using sasl::testing::kPassword;
using sasl::testing::Plain;
using sasl::testing::UrlSafe;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Lines = std::vector<std::string>;

const std::string kIP = "192.0.2.10";
// The tag "a1" is the one Run hands to the mechanism.
const std::string kFailed = "a1 NO Authentication failed.";

class ImapAuthTest : public sasl::testing::ExchangeTest {
 protected:
  Session NewSession() { return SessionOn<Session>("S1", kIP); }
  // One exchange: the client's lines, then what the server answered.
  Error Run(std::string_view mech, std::string_view initial, const Lines& client, Lines& served) {
    // The session takes the fixture's current reader and writer, so NewConnection has to come
    // before Run. A fresh session also drops the login state of the previous exchange.
    s = NewSession();
    // A mechanism that asks for more lines than were given meets the end of the stream instead of
    // waiting.
    ClientSends(client);
    const Error r = authMechs.at(std::string(mech))(ctx, s, Check(), Find(), initial, "a1");
    served = ServerSent();
    return r;
  }

  // Kept in the fixture so that a test can look at the session after Run returns.
  Session s;
};

TEST_F(ImapAuthTest, TheTableHoldsPlainAndLogin) {
  EXPECT_EQ(authMechs.size(), 2u);
  EXPECT_EQ(authMechs.at("PLAIN"), &saslPlain);
  EXPECT_EQ(authMechs.at("LOGIN"), &saslLogin);
  EXPECT_EQ(ErrAuthOK.Message(), "auth ok");
  EXPECT_EQ(ErrAuthFailed.Message(), "auth failed");
  EXPECT_EQ(ErrBanned.Message(), "imap client ip banned");
}

TEST_F(ImapAuthTest, SuccessfulExchangesLogInAndSendNothingFinal) {
  struct Row {
    std::string name, mech, initial;
    Lines client, served;
  };
  const std::string plain = Plain("", "ann@example.com", kPassword);
  // The first row's spaces cover the trimming of the initial response. The row with the
  // authorisation identity "x" still logs in ann, as the login name is the second part.
  const std::vector<Row> rows = {
      {"PLAIN with initial response", "PLAIN", " " + plain + " ", {}, {}},
      {"PLAIN after the prompt", "PLAIN", "", {plain}, {"+"}},
      {"PLAIN in the URL-safe alphabet", "PLAIN", "", {UrlSafe(plain)}, {"+"}},
      {"PLAIN with an authorisation identity", "PLAIN", Plain("x", "ann@example.com", kPassword), {}, {}},
      {"LOGIN", "LOGIN", "", {B64("ann@example.com"), B64(kPassword)}, {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6"}},
      {"LOGIN ignores an initial response", "LOGIN", plain, {B64("ann@example.com"), B64(kPassword)},
       {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NewConnection();
    Lines served;
    EXPECT_EQ(Run(row.mech, row.initial, row.client, served), ErrAuthOK);
    // On success the prompts are the whole output: the mechanism leaves the final reply to its
    // caller.
    EXPECT_EQ(served, row.served);
    EXPECT_TRUE(s.authenticated);
    EXPECT_EQ(s.authID, "ann@example.com");
    EXPECT_EQ(s.masterUser, "");
    ASSERT_NE(s.Mbox, nullptr);
    EXPECT_EQ(s.Mbox->Dom, "example.com");
  }
  // Contains is met by a single row, so this checks the line's wording and not how often it is
  // written.
  EXPECT_THAT(LinesStarting("[IMAP session SID=S1] Trying to auth"),
              Contains("[IMAP session SID=S1] Trying to auth: Client IP: 192.0.2.10. Username: ann@example.com"));
}

TEST_F(ImapAuthTest, ExchangeFailuresAnswerOnceAndCountNothing) {
  BanAt(1);  // a counted failure would ban at once
  struct Row {
    std::string name, mech, initial;
    Lines client, served;
  };
  const std::string plain = Plain("", "ann@example.com", kPassword);
  // The PLAIN message is 1 + 15 + 1 + 8 = 25 bytes, so its Base64 has 36 characters, the last two
  // "="; cutting at the first leaves 34. In "two parts", the length 16 keeps the NUL after the 15
  // characters of the address, giving one NUL and so two parts. The 2000 characters of "too long"
  // exceed the 1024 that the fixture gives its reader.
  const std::vector<Row> rows = {
      {"unpadded", "PLAIN", plain.substr(0, plain.find('=')), {}, {kFailed}},
      {"unpadded after the prompt", "PLAIN", "", {plain.substr(0, plain.find('='))}, {"+", kFailed}},
      {"mixed alphabets", "PLAIN", "", {UrlSafe(plain) + "+AAA"}, {"+", kFailed}},
      {"two parts", "PLAIN", B64(std::string("ann@example.com\0", 16) + kPassword), {}, {kFailed}},
      {"cancelled", "PLAIN", "", {"*"}, {"+", kFailed}},
      {"stream ends", "PLAIN", "", {}, {"+", kFailed}},
      {"too long", "PLAIN", "", {std::string(2000, 'A')}, {"+", kFailed}},
      {"LOGIN cancelled at the password", "LOGIN", "", {B64("ann@example.com"), "*"},
       {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", kFailed}},
      {"LOGIN stream ends", "LOGIN", "", {B64("ann@example.com")},
       {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", kFailed}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NewConnection();
    Lines served;
    EXPECT_EQ(Run(row.mech, row.initial, row.client, served), ErrAuthFailed);
    EXPECT_EQ(served, row.served);
    EXPECT_FALSE(s.authenticated);
  }
  // These three checks belong together: an exchange that breaks before the login step checks no
  // password, counts no failure even with a limit of one, and writes no session line.
  EXPECT_THAT(checked, IsEmpty());
  EXPECT_FALSE(Banned(kIP));
  EXPECT_THAT(LinesStarting("[IMAP session"), IsEmpty());
  // A closed connection is no DEBUG line; a decoding error is one, naming no input.
  EXPECT_THAT(journal.Lines(), Not(Contains(HasSubstr("EOF"))));
  EXPECT_THAT(journal.Lines(), Contains(HasSubstr("illegal base64 data at input byte")));
}

TEST_F(ImapAuthTest, AWrongPasswordIsCountedAndTheThirdBans) {
  BanAt(3);
  const std::string wrong = Plain("", "ann@example.com", "nope");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The count follows the client address, so it carries on across connections.
    NewConnection();
    Lines served;
    // The banning attempt gives ErrAuthFailed too: the exchange turns every result but success
    // into its one failure result, and the ban shows only in the reply.
    EXPECT_EQ(Run("PLAIN", wrong, {}, served), ErrAuthFailed);
    EXPECT_EQ(served, Lines{attempt < 3 ? kFailed : "a1 NO Authentication failed. You have banned."});
  }
  EXPECT_TRUE(Banned(kIP));
  // Each of the first two attempts writes two lines: the login step's own, then the exchange's
  // with the client IP. The third writes just the banned line, since the exchange adds its warning
  // only to the plain failure result.
  EXPECT_THAT(
      LinesStarting("[IMAP session SID=S1] Incorrect"),
      ElementsAre(
          "[IMAP session SID=S1] Incorrect authentication data. Username: ann@example.com",
          "[IMAP session SID=S1] Incorrect authentication data. Client IP: 192.0.2.10. Username: ann@example.com",
          "[IMAP session SID=S1] Incorrect authentication data. Username: ann@example.com",
          "[IMAP session SID=S1] Incorrect authentication data. Client IP: 192.0.2.10. Username: ann@example.com",
          "[IMAP session SID=S1] Incorrect authentication data (banned). Client IP: 192.0.2.10. Username: ann@example.com"));
  EXPECT_THAT(journal.Lines(), Contains("[Security] Client IP 192.0.2.10 banned."));
}

TEST_F(ImapAuthTest, RefusalsAfterAGoodPasswordAreNotCounted) {
  // With a limit of one, a single counted refusal would ban, so the two Banned checks at the end
  // cover all three cases.
  BanAt(1);
  const std::string plain = Plain("", "ann@example.com", kPassword);
  Lines served;

  RestrictIPs();  // 192.0.2.10 lies in the pool; 203.0.113.5 does not
  // Run builds its own session at kIP, so this case is spelled out to change the address before
  // the exchange.
  s = NewSession();
  s.SenderIP = "203.0.113.5";
  // Sends no line and just ends the client's stream; the initial response carries the whole login.
  ClientSends({});
  EXPECT_EQ(saslPlain(ctx, s, Check(), Find(), plain, "a1"), ErrAuthFailed);
  EXPECT_EQ(ServerSent(), Lines{kFailed});
  EXPECT_FALSE(s.authenticated);
  EXPECT_THAT(journal.Lines(),
              Contains("[IMAP session SID=S1] Blocked by CIDR access. Username: ann@example.com. "
                       "Error: access not found"));

  // The IP restriction is still on, but Run's address lies in the pool, so the login gets as far
  // as the rename check.
  NewConnection();
  ASSERT_TRUE(plugins::settingsdb::AddMailboxRename(ctx, "ann@example.com"));
  EXPECT_EQ(Run("PLAIN", plain, {}, served), ErrAuthFailed);
  EXPECT_EQ(served, Lines{kFailed});
  EXPECT_THAT(journal.Lines(),
              Contains("[IMAP session SID=S1] Mailbox rename in process. Username: ann@example.com"));
  // Left in place, the rename would refuse the next login before its inbox is opened. TearDown
  // removes it as well, in case an assertion ends the test early.
  ASSERT_TRUE(plugins::settingsdb::RemoveMailboxRename(ctx, "ann@example.com"));

  NewConnection();
  storage->SetInboxErrors(NewError("no inbox"));
  EXPECT_EQ(Run("PLAIN", plain, {}, served), ErrAuthFailed);
  EXPECT_EQ(served, Lines{kFailed});
  // A mailbox that fails to open must not leave the session half logged in.
  EXPECT_FALSE(s.authenticated);
  EXPECT_EQ(s.Mbox, nullptr);
  EXPECT_THAT(journal.Lines(), Contains(HasSubstr("[DEBUG] no inbox")));

  EXPECT_FALSE(Banned(kIP));
  EXPECT_FALSE(Banned("203.0.113.5"));
}

TEST_F(ImapAuthTest, AStoreErrorWhileCountingAnswersTheFailureReply) {
  BanAt(3);
  // Only this one read fails. BanAt has already stored its settings, and with the security setting
  // on the failure count needs the lookup period.
  store->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetInt" && key == "FailedAuthLookupMinutes" ? NewError("store down") : Error();
  });
  Lines served;
  const Error r = Run("PLAIN", Plain("", "ann@example.com", "nope"), {}, served);
  EXPECT_EQ(r, ErrAuthFailed);
  // The store's error is neither success nor an ordinary refusal, yet the client still gets
  // exactly one tagged reply.
  EXPECT_EQ(served, Lines{kFailed});
}

TEST_F(ImapAuthTest, DoAuthOfAMasterLogin) {
  ASSERT_TRUE(store->SetString(ctx, "MasterUserSep", "*"));
  s = NewSession();
  // Calls the login step directly, without an exchange, so no client lines are needed.
  EXPECT_EQ(doAuth(ctx, "ann@example.com*boss@example.com", "bosspw", Check(), Find(), s, "a1"),
            ErrAuthOK);
  EXPECT_EQ(s.authID, "ann@example.com");
  EXPECT_EQ(s.masterUser, "boss@example.com");
  ASSERT_NE(s.Mbox, nullptr);
  // The mailbox is opened under ann's address alone, not under the full login text.
  EXPECT_EQ(s.Mbox->Email(), "ann@example.com");
}

// RFC 4616's two examples: the login name is the second part, the authorisation identity is
// ignored. Neither name is an address, so both logins fail after the split.
TEST_F(ImapAuthTest, RfcExamplesSplitAtNul) {
  Lines served;
  // The first example answers the prompt and the second comes as an initial response, so both ways
  // in are covered.
  EXPECT_EQ(Run("PLAIN", "", {"AHRpbQB0YW5zdGFhZnRhbnN0YWFm"}, served), ErrAuthFailed);
  EXPECT_EQ(served, (Lines{"+", kFailed}));
  NewConnection();
  EXPECT_EQ(Run("PLAIN", "VXJzZWwAS3VydAB4aXBqM3BsbXE=", {}, served), ErrAuthFailed);
  EXPECT_THAT(LinesStarting("[IMAP session SID=S1] Trying"),
              ElementsAre("[IMAP session SID=S1] Trying to auth: Client IP: 192.0.2.10. Username: tim",
                          "[IMAP session SID=S1] Trying to auth: Client IP: 192.0.2.10. Username: Kurt"));
  // TearDown looks for ann's password only, so the passwords of these examples are checked here.
  for (const auto& line : journal.Lines()) {
    EXPECT_EQ(line.find("tanstaaf"), std::string::npos) << line;
    EXPECT_EQ(line.find("xipj3plmq"), std::string::npos) << line;
  }
}

// A login holding a line break cannot forge a log line: each line it reaches is one line, with
// the break escaped.
TEST_F(ImapAuthTest, ALoginWithALineBreakLogsOneLineWithEscapes) {
  const std::string forged = "a\r\nFAKE LINE";
  for (const std::string& mech : {std::string("LOGIN"), std::string("PLAIN")}) {
    SCOPED_TRACE(mech);
    NewConnection();
    Lines served;
    // LOGIN sends the name as a line of its own, PLAIN inside its single response. The break is
    // within the Base64, so it does not split the client's line.
    const Lines client = mech == "LOGIN" ? Lines{B64(forged), B64("nope")} : Lines{Plain("", forged, "nope")};
    EXPECT_EQ(Run(mech, "", client, served), ErrAuthFailed);
  }
  // The doubled backslashes stand for the escape text as logged, not for real control characters.
  EXPECT_THAT(journal.Lines(), Contains("[IMAP session SID=S1] Trying to auth: Client IP: 192.0.2.10. Username: a\\r\\nFAKE LINE"));
  for (const auto& line : journal.Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("FAKE")) << line;
  }
}

}  // namespace
}  // namespace vesk::engines::mail::imap::session
