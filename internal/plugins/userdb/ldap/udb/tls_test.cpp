// ldaps connections: minimum protocol versions and the server certificate's checks, against the
// test slapd's TLS listener (TLS 1.2 at most, a certificate for "localhost" from the CA that
// LDAPTLS_CACERT names).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"

namespace vesk::plugins::userdb::ldap::udb {
namespace {

using ::testing::HasSubstr;
using testsupport::fakeplugins::JournalCapture;
using testsupport::ldaptest::HostPort;

using TLSTest = DirectoryTest;

TEST_F(TLSTest, MinimumVersions) {
  JournalCapture journal;
  struct Case {
    std::string minVer;
    bool connects;
  } const cases[] = {
      {"1.2", true},
      {"1.1", true},   // not a name of the table: no minimum
      {"1.0", true},
      {"", false},     // read as "1.3"
      {"1.3", false},  // the server speaks 1.2 at most
  };
  for (const auto& c : cases) {
    params.ConnectURIs = {tree->GetServer().ldapsURL};
    params.ConnectTLSMinVer = c.minVer;
    Save();
    auto conn = OpenConnection(ctx, kRoot, kSource);
    ASSERT_EQ(conn.has_value(), c.connects)
        << c.minVer << ": " << ::testing::PrintToString(journal.Lines());
    if (conn) EXPECT_EQ(*conn->UserByEmail(ctx, "paul@vesk.test"), "paul@vesk.test");
    else EXPECT_TRUE(Is(conn.error(), plugin_errors::ErrNotConnected));
  }
}

TEST_F(TLSTest, CertificateForAnotherNameIsRefused) {
  JournalCapture journal;
  const auto [host, port] = HostPort(tree->GetServer().ldapsURL);
  params.ConnectURIs = {fmt::format("ldaps://127.0.0.1:{}", port)};
  params.ConnectTLSMinVer = "1.2";
  Save();
  auto conn = OpenConnection(ctx, kRoot, kSource);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), plugin_errors::ErrNotConnected));
  ASSERT_EQ(journal.Lines().size(), 1u);
  EXPECT_THAT(journal.Lines()[0], HasSubstr("LDAP dial ldaps://127.0.0.1"));
}

// Run by its own ctest entry with LDAPTLS_CACERT naming an unrelated CA: the test server's
// certificate is then not trusted, whatever its name. Left out of the other entries.
TEST_F(TLSTest, UntrustedCA_CertificateFromAnUnknownCAIsRefused) {
  const char* ca = std::getenv("LDAPTLS_CACERT");
  if (!ca || !std::string_view(ca).ends_with("testdata/unrelated_ca.pem")) {
    GTEST_SKIP() << "runs only in its own ctest entry, with the unrelated CA";
  }
  params.ConnectURIs = {tree->GetServer().ldapsURL};
  params.ConnectTLSMinVer = "1.2";
  Save();
  auto conn = OpenConnection(ctx, kRoot, kSource);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), plugin_errors::ErrNotConnected));
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::udb
