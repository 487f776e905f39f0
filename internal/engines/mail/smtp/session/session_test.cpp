/*
 * Runs SMTP AUTH exchanges against scripted client lines and checks the replies, the session
 * fields, the bans and the journal. Run makes a fresh session, queues the client's lines, calls
 * the mechanism found in authMechs and then collects what the server sent. A test that makes
 * several exchanges calls NewConnection between them, while failure counts and journal lines carry
 * over from one connection to the next.
 */
#include "internal/engines/mail/smtp/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engines/mail/sasl/exchange_fixture_test.hpp"

namespace vesk::engines::mail::smtp::session {
namespace {

using sasl::testing::B64;
using sasl::testing::kPassword;
using sasl::testing::Plain;
using sasl::testing::UrlSafe;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

const std::string kIP = "192.0.2.10";
const std::string kFailed = "535 Incorrect authentication data";
const std::string kOK = "235 Authentication successful";

class SmtpAuthTest : public sasl::testing::ExchangeTest {
 protected:
  Session NewSession() { return SessionOn<Session>("T1", kIP); }
  // The client's lines are queued before the mechanism starts, so a script that is too short reads
  // as a closed stream. The session stays in `s` for the caller to inspect.
  Error Run(std::string_view mech, std::string_view initial, const Lines& client, Lines& served) {
    s = NewSession();
    ClientSends(client);
    const Error r = authMechs.at(std::string(mech))(ctx, s, Check(), Find(), initial);
    served = ServerSent();
    return r;
  }

  Session s;
};

TEST_F(SmtpAuthTest, TheTableHoldsPlainAndLogin) {
  EXPECT_EQ(authMechs.size(), 2u);
  EXPECT_EQ(authMechs.at("PLAIN"), &authPLAIN);
  EXPECT_EQ(authMechs.at("LOGIN"), &authLOGIN);
  EXPECT_EQ(ErrSmtpAuthOK.Message(), "auth ok");
  EXPECT_EQ(ErrSmtpAuthFailed.Message(), "auth failed");
  EXPECT_EQ(ErrSMTPBanned.Message(), "smtp client ip banned");
}

TEST_F(SmtpAuthTest, Exchanges) {
  // Five rows below fail, more than the threshold of three, so the ban check after the loop would
  // notice if failed exchanges were counted.
  BanAt(3);
  struct Row {
    std::string name, mech, initial;
    Lines client, served;
    bool ok;
  };
  const std::string plain = Plain("", "ann@example.com", kPassword);
  // The unpadded row works only while `plain` ends in "=": without one, find gives npos, substr
  // keeps the whole text and the login succeeds. In the two-parts row, 16 takes in the 15
  // characters of the address and the NUL after it, so the message has one separator where PLAIN
  // needs two.
  const std::vector<Row> rows = {
      {"PLAIN with initial response", "PLAIN", plain, {}, {kOK}, true},
      {"PLAIN after the prompt", "PLAIN", "", {plain}, {"334", kOK}, true},
      {"PLAIN URL-safe", "PLAIN", UrlSafe(plain), {}, {kOK}, true},
      {"LOGIN", "LOGIN", "", {B64("ann@example.com"), B64(kPassword)},
       {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", kOK}, true},
      {"LOGIN with an initial response still prompts", "LOGIN", B64("ann@example.com"),
       {B64("ann@example.com"), B64(kPassword)}, {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", kOK}, true},
      {"unpadded", "PLAIN", plain.substr(0, plain.find('=')), {}, {kFailed}, false},
      {"cancelled", "PLAIN", "", {"*"}, {"334", kFailed}, false},
      {"two parts", "PLAIN", B64(std::string("ann@example.com\0", 16) + kPassword), {}, {kFailed}, false},
      {"stream ends", "PLAIN", "", {}, {"334", kFailed}, false},
      {"LOGIN cancelled", "LOGIN", "", {"*"}, {"334 VXNlcm5hbWU6", kFailed}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NewConnection();
    Lines served;
    EXPECT_EQ(Run(row.mech, row.initial, row.client, served),
              row.ok ? ErrSmtpAuthOK : ErrSmtpAuthFailed);
    EXPECT_EQ(served, row.served);
    EXPECT_EQ(s.Authenticated, row.ok);
    EXPECT_EQ(s.AuthID, row.ok ? "ann@example.com" : "");
  }
  EXPECT_FALSE(Banned(kIP));  // exchange failures are not counted
  // The SMTP PLAIN exchange writes a closed connection as a DEBUG line.
  EXPECT_THAT(journal.Lines(), Contains(HasSubstr("[DEBUG] EOF")));
}

// The failure count belongs to the client address, not the connection. The mechanism returns
// ErrSmtpAuthFailed even on the attempt that bans. Three lines served means two prompts and one
// reply, so the banned reply replaces the usual one.
TEST_F(SmtpAuthTest, TheThirdWrongPasswordBansWithOneReply) {
  BanAt(3);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    NewConnection();
    Lines served;
    EXPECT_EQ(Run("LOGIN", "", {B64("ann@example.com"), B64("nope")}, served), ErrSmtpAuthFailed);
    EXPECT_EQ(served.back(),
              attempt < 3 ? kFailed : "535 Incorrect authentication data. You have banned.");
    EXPECT_EQ(served.size(), 3u);
  }
  EXPECT_TRUE(Banned(kIP));
  EXPECT_THAT(journal.Lines(),
              Contains("[SMTP session SID=T1] Incorrect authentication data (banned). Client IP: "
                       "192.0.2.10. Username: ann@example.com"));
}

// With a threshold of one, a single counted failure would ban, so the last two checks show that
// neither refusal is counted. The password is right in both halves.
TEST_F(SmtpAuthTest, IPAccessAndRenameRefusalsAnswerThemselvesOnce) {
  BanAt(1);
  RestrictIPs();
  const std::string plain = Plain("", "ann@example.com", kPassword);
  // Run would overwrite the address with kIP, so this half sets up the session itself and calls
  // authPLAIN directly.
  s = NewSession();
  s.SenderIP = "203.0.113.5";
  ClientSends({});
  EXPECT_EQ(authPLAIN(ctx, s, Check(), Find(), plain), ErrSmtpAuthFailed);
  EXPECT_EQ(ServerSent(), Lines{"535 Incorrect authentication data. You was blocked by cidr."});
  EXPECT_THAT(
      LinesStarting("[SMTP session SID=T1] Incorrect"),
      ElementsAre("[SMTP session SID=T1] Incorrect authentication data (blocked by cidr). Client IP: "
                  "203.0.113.5. Username: ann@example.com. Error: access not found",
                  "[SMTP session SID=T1] Incorrect authentication data. Client IP: 203.0.113.5. "
                  "Username: ann@example.com"));

  NewConnection();
  ASSERT_TRUE(plugins::settingsdb::AddMailboxRename(ctx, "ann@example.com"));
  Lines served;
  EXPECT_EQ(Run("PLAIN", plain, {}, served), ErrSmtpAuthFailed);
  EXPECT_EQ(served, Lines{"500 Mailbox rename in process."});
  EXPECT_FALSE(s.Authenticated);
  EXPECT_FALSE(Banned("203.0.113.5"));
  EXPECT_FALSE(Banned(kIP));
}

// The login is split at the separator without its surrounding blanks. The mailbox part resolves
// through the alias although its case differs from the key, and the master's name keeps the case
// it was typed in.
TEST_F(SmtpAuthTest, AMasterLoginRecordsTheMailboxAndTheMaster) {
  ASSERT_TRUE(store->SetString(ctx, "MasterUserSep", "*"));
  mailboxes["alias@example.com"] = "ann@example.com";
  Lines served;
  EXPECT_EQ(Run("PLAIN", Plain("", "Alias@example.com * Boss@Example.com", "bosspw"), {}, served),
            ErrSmtpAuthOK);
  EXPECT_EQ(served, Lines{kOK});
  EXPECT_EQ(s.AuthID, "ann@example.com");
  EXPECT_EQ(s.MasterUser, "Boss@Example.com");
  EXPECT_THAT(journal.Lines(),
              Contains("[SMTP session SID=T1] Trying to auth. Client IP: 192.0.2.10. Username: "
                       "Alias@example.com * Boss@Example.com"));
}

// A login holding a line break cannot forge a log line: each line it reaches is one line, with
// the break escaped.
TEST_F(SmtpAuthTest, ALoginWithALineBreakLogsOneLineWithEscapes) {
  const std::string forged = "a\r\nFAKE LINE";
  for (const std::string& mech : {std::string("LOGIN"), std::string("PLAIN")}) {
    SCOPED_TRACE(mech);
    NewConnection();
    Lines served;
    // LOGIN sends name and password as separate base64 lines, PLAIN sends both in one.
    const Lines client = mech == "LOGIN" ? Lines{B64(forged), B64("nope")} : Lines{Plain("", forged, "nope")};
    EXPECT_EQ(Run(mech, "", client, served), ErrSmtpAuthFailed);
  }
  EXPECT_THAT(journal.Lines(), Contains("[SMTP session SID=T1] Trying to auth. Client IP: 192.0.2.10. Username: a\\r\\nFAKE LINE"));
  // A raw break would show up either inside a line or, if the journal is split at breaks, as a
  // line starting with FAKE.
  for (const auto& line : journal.Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("FAKE")) << line;
  }
}

}  // namespace
}  // namespace vesk::engines::mail::smtp::session
