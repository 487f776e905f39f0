// Opening connections and the directory lookups against the test slapd.

#include "internal/plugins/userdb/ldap/udb/udb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::plugins::userdb::ldap::udb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::fakeplugins::JournalCapture;
using testsupport::ldaptest::HostPort;
using testsupport::tcpproxy::TestProxy;

// A loopback URL where nothing listens.
std::string DeadURL() {
  // The socket is only bound, never listening, and is closed before the URL is returned, so a dial
  // to that port finds no server.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr.sin_port is still zero here, which lets the kernel pick a free port; getsockname then
  // writes the chosen port back into addr, where the URL takes it from.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return fmt::format("ldap://127.0.0.1:{}", ntohs(addr.sin_port));
}

std::vector<std::string> DNsOf(const std::vector<Entry>& entries) {
  std::vector<std::string> dns;
  for (const auto& e : entries) dns.push_back(e.DN);
  return dns;
}

// Lookup errors come back traced, so the trace is taken off first; the tests can then compare the
// bare text for equality.
std::string Message(const Error& err) { return common::trace::UnTrace(err).Message(); }

// The cut at the first "," comes before the search for "=". In "no-equals-sign,dc=x" the "=" of
// the second component is therefore not used, and "uid=,dc=x" leaves nothing after its "=".
TEST(MemberNameTest, TakesTheFirstComponentsValue) {
  struct Case {
    std::string dn, want;
  } const cases[] = {
      {"uid=john,ou=people,dc=vesk,dc=test", "john"},
      {"cn=a=b,dc=x", "a"},           // up to the next "="
      {"uid=john", "john"},           // no ","
      {"uid=,dc=x", ""},
      {"no-equals-sign,dc=x", ""},    // no "=" in the first component: "" and no crash
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MemberName(c.dn), c.want) << c.dn;
}

TEST(FilterFormsTest, EscapeValuesButNotNamesOrAdditionalFilters) {
  // The filter holds one backslash and two hex digits for an escaped character, doubled here only
  // by C++ quoting: "*" becomes \2a, so "a*b@x" is searched as a literal star and not as a
  // wildcard.
  EXPECT_EQ(ClassValueFilter("inetOrgPerson", "mail", "a*b@x"), "(&(objectClass=inetOrgPerson)(mail=a\\2ab@x))");
  EXPECT_EQ(ClassValuePresentFilter("p", "mail", "(x)", "q"), "(&(objectClass=p)(mail=\\28x\\29)(q=*))");
  // Both values are escaped independently: the star of the first becomes \2a, and the single
  // trailing backslash of the second becomes \5c.
  EXPECT_EQ(ClassTwoValuesFilter("g", "cn", "m*", "member", "uid=j\\"),
            "(&(objectClass=g)(cn=m\\2a)(member=uid=j\\5c))");
  EXPECT_EQ(ClassFilter("group"), "(objectClass=group)");
  // "=" and "," are not special inside a filter value, so a whole DN passes through unchanged.
  EXPECT_EQ(ValueFilter("memberOf", "cn=a,dc=b"), "(memberOf=cn=a,dc=b)");
  EXPECT_EQ(PresentFilter("mail"), "(mail=*)");
  // The additional filter is pasted in with its own parentheses and is not escaped, since it is
  // filter syntax and not a value.
  EXPECT_EQ(AndFilter("(a=1)", "(b=2)"), "(&(a=1)(b=2))");
  EXPECT_EQ(AndFilter("(a=1)", ""), "(a=1)");
}

// --- Opening --------------------------------------------------------------------------------

TEST_F(DirectoryTest, DeadFirstURIIsSkippedWithOneDebugLine) {
  JournalCapture journal;
  params.ConnectURIs = {DeadURL(), tree->GetServer().url};
  auto conn = Open();
  ASSERT_TRUE(conn.Conn.IsOpen());
  EXPECT_EQ(*conn.UserByEmail(ctx, "paul@vesk.test"), "paul@vesk.test");
  // Exactly one line means that the dead URI was tried once and that neither the second URI nor
  // the lookup logged anything.
  ASSERT_EQ(journal.Lines().size(), 1u);
  EXPECT_THAT(journal.Lines()[0], HasSubstr("[DEBUG] LDAP dial " + params.ConnectURIs[0]));
}

TEST_F(DirectoryTest, RefusedFirstBindIsLoggedAndTheNextURIUsed) {
  // The forwarder accepts the dial and drops the connection: the bind on it fails.
  const auto [host, port] = HostPort(tree->GetServer().url);
  TestProxy dropping(host, port);
  ASSERT_TRUE(dropping.Ok());
  dropping.SetDown(true);
  JournalCapture journal;
  params.ConnectURIs = {fmt::format("ldap://127.0.0.1:{}", dropping.Port()), tree->GetServer().url};
  auto conn = Open();
  // One accepted connection proves that the first URI really was dialled, so the failure belongs
  // to the bind that followed and not to the dial.
  EXPECT_EQ(dropping.Accepted(), 1);
  EXPECT_EQ(*conn.UserByEmail(ctx, "paul@vesk.test"), "paul@vesk.test");
  ASSERT_EQ(journal.Lines().size(), 1u);
  EXPECT_THAT(journal.Lines()[0], HasSubstr("LDAP bind as"));
  // The log line names who was binding, but the password used for it must not reach the journal.
  EXPECT_THAT(journal.Lines()[0], ::testing::Not(HasSubstr(params.ConnectPassword)));
}

// The error is the same whether the list is empty, the servers are dead or the URIs are unusable;
// only the number of DEBUG lines tells these cases apart.
TEST_F(DirectoryTest, NoBindableURIIsNotConnected) {
  JournalCapture journal;
  struct Case {
    std::vector<std::string> uris;
    size_t debugLines;
  } const cases[] = {
      {{}, 0},  // nothing to dial
      {{DeadURL()}, 1},
      {{"ldap://127.0.0.1:1,ldap://127.0.0.1:2", "not-a-url"}, 2},  // one server per entry
      {{"http://127.0.0.1:80", "ldapi://%2Ftmp%2Fnone"}, 2},  // schemes other than ldap and ldaps
  };
  for (const auto& c : cases) {
    params.ConnectURIs = c.uris;
    Save();
    // One journal collects the lines of all cases, so each case is measured by the difference from
    // this count.
    const size_t before = journal.Lines().size();
    auto conn = OpenConnection(ctx, kRoot, kSource);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), plugin_errors::ErrNotConnected));
    EXPECT_EQ(conn.error().Message(), "not connected");
    EXPECT_EQ(journal.Lines().size() - before, c.debugLines) << ::testing::PrintToString(c.uris);
  }
  // URIs are tried in list order, so the last line written belongs to the last URI of the last
  // case.
  EXPECT_THAT(journal.Lines().back(), HasSubstr("unsupported scheme ldapi"));
}

TEST_F(DirectoryTest, BindDNWithoutPasswordBindsAnonymously) {
  // A named bind without a password is refused by slapd ("unauthenticated bind"), so opening
  // succeeds only when the bind is anonymous.
  params.ConnectPassword = "";
  auto conn = Open();
  EXPECT_EQ(*conn.UserByEmail(ctx, "paul@vesk.test"), "paul@vesk.test");

  // With both a DN and a password set the bind is a named one. Its refusal must end in a failure,
  // not in a fallback to an anonymous connection.
  params.ConnectPassword = "wrong";
  Save();
  EXPECT_FALSE(OpenConnection(ctx, kRoot, kSource));
}

TEST_F(DirectoryTest, UnlistedSourceIsNoConnectionWithThisID) {
  auto conn = OpenConnection(ctx, kRoot, "other");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), plugin_errors::ErrNoSuchID));
  // The sentinel is checked with Is and the text only by its start, because this error is returned
  // traced and its message may go on after these words.
  EXPECT_THAT(conn.error().Message(), ::testing::StartsWith("no connection with this ID"));
}

// --- Lookups --------------------------------------------------------------------------------

TEST_F(DirectoryTest, NormalizeEmailAndUserByEmail) {
  auto conn = Open();
  struct Case {
    bool trims;  // UserByEmail, else NormalizeEmail
    std::string address;
    std::string want;  // the address, or the error's text
    bool ok;
  } const cases[] = {
      {false, "john.smith@vesk.test", "John.Smith@Vesk.Test", true},  // as stored
      {true, "john.smith@vesk.test", "John.Smith@Vesk.Test", true},
      {true, "\tjohn.smith@vesk.test\n", "John.Smith@Vesk.Test", true},
      {false, "\tjohn.smith@vesk.test\n", "no user with this email", false},
      {false, "ghost@vesk.test", "no user with this email", false},
      {true, "ghost@vesk.test", "no user with this email", false},
      {false, "john.smith", "invalid email", false},
      {true, "  ", "invalid email", false},
  };
  for (const auto& c : cases) {
    auto got = c.trims ? conn.UserByEmail(ctx, c.address) : conn.NormalizeEmail(ctx, c.address);
    // The {:?} form prints tabs and newlines as escapes, so a failing case can be read in the
    // output.
    SCOPED_TRACE(fmt::format("{} {:?}", c.trims ? "UserByEmail" : "NormalizeEmail", c.address));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : Message(got.error()), c.want);
  }
}

TEST_F(DirectoryTest, UserQuotaMB) {
  auto conn = Open();
  // Blanks around the address are ignored here, as in UserByEmail.
  EXPECT_EQ(*conn.UserQuotaMB(ctx, " john.smith@vesk.test "), 2048);
  EXPECT_EQ(*conn.UserQuotaMB(ctx, "paul@vesk.test"), -1);   // no quota value
  EXPECT_EQ(*conn.UserQuotaMB(ctx, "ghost@vesk.test"), -1);  // no user
  // Mary's stored quota is the word "lots". An unreadable value is an error, unlike a missing
  // value or a missing user, which both give -1 as a normal result.
  auto letters = conn.UserQuotaMB(ctx, "mary@vesk.test");
  ASSERT_FALSE(letters);
  EXPECT_EQ(Message(letters.error()), "quota \"lots\" is not a whole number");
  EXPECT_EQ(Message(conn.UserQuotaMB(ctx, "mary").error()), "invalid email");

  // Params belongs to this connection, so a change takes effect on its next lookup without saving
  // or reopening. Mary is asked for again because her quota would give an error if the attribute
  // were still read.
  conn.Params.UserQuotaAttr = "";
  EXPECT_EQ(*conn.UserQuotaMB(ctx, "mary@vesk.test"), -1);
}

// The settings may spell an attribute differently from the directory, so returned values have to
// be found by name ignoring case; otherwise the search would match the user but yield an empty
// address or no quota.
TEST_F(DirectoryTest, AttributeNamesAreCaseInsensitive) {
  params.UserMailAttr = "Mail";
  params.UserQuotaAttr = "EmployeeNumber";
  auto conn = Open();
  EXPECT_EQ(*conn.UserByEmail(ctx, "john.smith@vesk.test"), "John.Smith@Vesk.Test");
  EXPECT_EQ(*conn.NormalizeEmail(ctx, "john.smith@vesk.test"), "John.Smith@Vesk.Test");
  EXPECT_EQ(*conn.UserQuotaMB(ctx, "john.smith@vesk.test"), 2048);
  EXPECT_THAT(conn.FindAlternateAddress(ctx, "mm@alt.vesk.test"), ElementsAre("mary@vesk.test"));
}

TEST_F(DirectoryTest, UnbalancedAdditionalFilterFindsNothing) {
  JournalCapture journal;
  // AndFilter adds this text as it stands, giving "(&" + filter + "(uid=john" + ")", which has one
  // closing parenthesis too few.
  params.UserAddSearchFilter = "(uid=john";
  params.GroupAddSearchFilter = "(cn=staff";
  auto conn = Open();
  EXPECT_EQ(Message(conn.NormalizeEmail(ctx, "john.smith@vesk.test").error()), "no user with this email");
  // A failed search looks like a user without a quota here; only the journal and FailedSearches
  // tell the two apart.
  EXPECT_EQ(*conn.UserQuotaMB(ctx, "john.smith@vesk.test"), -1);
  EXPECT_THAT(conn.FindAlternateAddress(ctx, "js@alt.vesk.test"), IsEmpty());
  EXPECT_THAT(conn.GroupList(ctx), IsEmpty());
  // One line for each of the four lookups above: three through the user filter and one through the
  // group filter.
  ASSERT_EQ(journal.Lines().size(), 4u);
  EXPECT_THAT(journal.Lines()[0], HasSubstr("Bad search filter"));

  // A balanced one narrows the searches.
  conn.Params.UserAddSearchFilter = "(uid=mary)";
  // John exists, but the added condition now leaves only Mary within the user lookups.
  EXPECT_EQ(Message(conn.UserByEmail(ctx, "john.smith@vesk.test").error()), "no user with this email");
  EXPECT_EQ(*conn.UserByEmail(ctx, "mary@vesk.test"), "mary@vesk.test");
}

TEST_F(DirectoryTest, FindAlternateAddress) {
  auto conn = Open();
  EXPECT_THAT(conn.FindAlternateAddress(ctx, " js@alt.vesk.test "),
              UnorderedElementsAre("john.smith@vesk.test", "mary@vesk.test"));
  // A main address is not an alternate of itself. An address without "@" likewise gives an empty
  // list, as this lookup has no error to return.
  EXPECT_THAT(conn.FindAlternateAddress(ctx, "john.smith@vesk.test"), IsEmpty());
  EXPECT_THAT(conn.FindAlternateAddress(ctx, "js"), IsEmpty());
  conn.Params.EmailAlternate = false;
  EXPECT_THAT(conn.FindAlternateAddress(ctx, "js@alt.vesk.test"), IsEmpty());
}

TEST_F(DirectoryTest, GroupLists) {
  auto conn = Open();
  EXPECT_THAT(conn.GroupList(ctx), UnorderedElementsAre("staff", "masters"));
  EXPECT_THAT(conn.GroupEmailList(ctx), UnorderedElementsAre("staff@vesk.test", "masters@vesk.test"));
  conn.Params.GroupMailAttr = "description";  // no group carries it: the empty text, once
  // Both groups give an empty first value, and the list keeps each text once, so two groups end as
  // a single "".
  EXPECT_THAT(conn.GroupEmailList(ctx), ElementsAre(""));
  conn.Params.EmailGroups = false;
  EXPECT_THAT(conn.GroupList(ctx), IsEmpty());
  // Groups are switched on again so that the empty object class alone accounts for the next empty
  // result.
  conn.Params.EmailGroups = true;
  conn.Params.GroupObjectclass = "";
  EXPECT_THAT(conn.GroupEmailList(ctx), IsEmpty());
}

TEST_F(DirectoryTest, OutsideValuesAreMatchedExactly) {
  auto conn = Open();
  auto find = [&](std::string_view value) {
    // An empty base means ConnectBaseDN. The attribute list is not empty because an empty one
    // would fetch all user attributes, while the DN comes with each entry anyway.
    return DNsOf(conn.Search(ctx, "", ClassValueFilter("inetOrgPerson", "displayName", value),
                             Scope::WholeSubtree, {"dn"}));
  };
  EXPECT_THAT(find("star*user@vesk.test"), ElementsAre(DN("uid=star")));  // not star-user too
  EXPECT_THAT(find("pa(r)en@vesk.test"), ElementsAre(DN("uid=paren")));
  EXPECT_THAT(find("j\xc3\xbcrgen@vesk.test"), ElementsAre(DN("uid=juergen")));  // not jurgen
  // Unescaped, "*" would be a presence test matching every person with a display name, and
  // "*@vesk.test" would match by ending. Escaped, both look for a literal star and match no one.
  EXPECT_THAT(find("*"), IsEmpty());
  EXPECT_THAT(find("*@vesk.test"), IsEmpty());

  // Pointing the mail attribute at displayName sends the same awkward values through UserByEmail,
  // which shows that the lookup escapes its address too.
  conn.Params.UserMailAttr = "displayName";
  EXPECT_EQ(*conn.UserByEmail(ctx, "star*user@vesk.test"), "star*user@vesk.test");
  EXPECT_EQ(*conn.UserByEmail(ctx, "j\xc3\xbcrgen@vesk.test"), "j\xc3\xbcrgen@vesk.test");
  EXPECT_EQ(Message(conn.UserByEmail(ctx, "*@vesk.test").error()), "no user with this email");
}

TEST_F(DirectoryTest, SearchReadsOneEntryByBaseAndReturnsRawValues) {
  auto conn = Open();
  // A base-object search with "(objectClass=*)" reads just the entry named by the base, since
  // every entry has an object class.
  auto entries = conn.Search(ctx, DN("uid=john"), "(objectClass=*)", Scope::BaseObject, {"jpegPhoto", "CN"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].DN, DN("uid=john"));
  EXPECT_EQ(entries[0].FirstValue("cn"), "John Smith");  // the server's spelling, found either way
  // The photo is binary, so it must come back byte for byte, without any text conversion.
  EXPECT_EQ(entries[0].FirstValue("jpegphoto"), kJohnsPhoto);
  // An attribute that was not requested reads as an empty text, the same as one the entry does not
  // have.
  EXPECT_EQ(entries[0].FirstValue("mail"), "");  // not asked for
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::udb
