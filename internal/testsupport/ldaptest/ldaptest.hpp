// Test support for code that needs a real LDAP server: the server's addresses and accounts from
// the environment (VESK_TEST_LDAP_*), the skip-or-fail rule when they are missing, a subtree of
// its own per test filled from LDIF and removed afterwards, and the ldap-utils clients as an
// independent oracle.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/errors/error.hpp"

namespace vesk::testsupport::ldaptest {

// The test server: its plain and TLS URLs, base DN, administrator and size-limited reader.
struct Server {
  std::string url;       // VESK_TEST_LDAP_URL, "ldap://127.0.0.1:<port>"
  std::string ldapsURL;  // VESK_TEST_LDAPS_URL, "ldaps://localhost:<port>", TLS 1.2 at most
  std::string baseDN;    // VESK_TEST_LDAP_BASE_DN
  std::string bindDN;    // VESK_TEST_LDAP_BIND_DN, the administrator
  std::string bindPW;    // VESK_TEST_LDAP_BIND_PW
  std::string readerDN;  // VESK_TEST_LDAP_READER_DN: 500 entries a search unless paged
  std::string readerPW;  // VESK_TEST_LDAP_READER_PW
  std::string slapdConf;  // VESK_TEST_LDAP_SLAPD_CONF, the server's configuration file
};

// The server from the environment; empty when a variable is missing.
std::optional<Server> ServerFromEnv();

// True when the server is configured. Otherwise the current test is skipped with a message, or,
// when CI=true, fails; call it from SetUp or as `if (!RequireServer()) return;`.
bool RequireServer();

// "host" and port of an "ldap://host:port" or "ldaps://host:port" URL; port 0 when unreadable.
std::pair<std::string, int> HostPort(std::string_view url);

// Runs a program (found on PATH) with `args`, `input` on its standard input; its standard
// output, or an error with its standard error and exit status when it does not exit with 0.
Result<std::string> Run(const std::vector<std::string>& args, std::string_view input = "");

// A subtree "ou=<unique>,<base>" of one test, made when created and deleted with everything
// below it when destroyed. LDIF is added online as the administrator (so overlays such as
// memberOf see it), with every "{{base}}" replaced by the subtree's DN.
class TempSubtree {
public:
  static Result<TempSubtree> Create();

  TempSubtree(TempSubtree&& other) noexcept;
  TempSubtree& operator=(TempSubtree&&) = delete;
  ~TempSubtree();

  const std::string& DN() const { return dn_; }
  const Server& GetServer() const { return server_; }
  // Adds the entries of `ldif`, in order.
  Status Add(std::string_view ldif) const;
  // Adds the entries of a file under the source tree's folder `VESK_SOURCE_DIR`.
  Status AddFile(std::string_view relativePath) const;

private:
  TempSubtree(Server server, std::string dn) : server_(std::move(server)), dn_(std::move(dn)) {}
  Server server_;
  std::string dn_;
};

// Adds the entries of `ldif` to `server` as its administrator, in order, every "{{base}}"
// replaced by `base`.
Status AddLdif(const Server& server, std::string_view base, std::string_view ldif);
// The same with the entries of a file under the source tree's folder `VESK_SOURCE_DIR`.
Status AddLdifFile(const Server& server, std::string_view base, std::string_view relativePath);

// A slapd of the calling test alone, so that the test may stop it: started from the test
// server's configuration with a database of its own (the base entry and the reader account,
// nothing else) on a free loopback port, plain LDAP only. Stopped and its files removed when
// destroyed.
class PrivateServer {
public:
  // Fails when the test server is not configured or slapd does not answer within 10 seconds.
  static Result<std::unique_ptr<PrivateServer>> Start();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Its URL (ldapsURL empty), the test server's base DN and accounts.
  const Server& GetServer() const { return server_; }
  // Adds `ldif` below the base DN ({{base}}), or a file under VESK_SOURCE_DIR.
  Status Add(std::string_view ldif) const;
  Status AddFile(std::string_view relativePath) const;
  // Ends slapd and waits for it; its port refuses connections afterwards. Idempotent.
  void Stop();

private:
  PrivateServer() = default;
  Server server_;
  std::string dir_;
  int pid_ = -1;
};

// One entry as ldapsearch prints it: attribute name -> values, base64 values decoded.
struct LdifEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attributes;
};

// Parses ldapsearch's "-LLL -o ldif-wrap=no" output.
std::vector<LdifEntry> ParseLdif(std::string_view text);

// A fixture whose tests each get a fresh subtree in `tree` (skipped or failed as RequireServer
// says when there is no server).
class SubtreeTest : public ::testing::Test {
protected:
  void SetUp() override;
  std::optional<TempSubtree> tree;
};

}  // namespace vesk::testsupport::ldaptest
