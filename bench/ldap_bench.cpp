// The LDAP directory's connection layer beside plain libldap and ldapsearch on the same entries:
//   - OpenUserByEmail: one uncached lookup as the directory makes it (settings read, dial, bind,
//     search, close) beside the same search on a libldap connection kept open and bound;
//   - GAL1000: the global address list of 1000 users (open, three paged searches, close) beside
//     `ldapsearch -E pr=400/noprompt` reading the same entries, process start included;
//   - UserByEmail: the plug-in's cached lookup on a hit ("hit") and on a miss ("miss": settings
//     read, dial, bind, search, close, store) beside the same search on a libldap connection
//     kept open and bound ("raw"):
//       bench/compare.py build/bench/ldap_bench hit raw --benchmark_filter=UserByEmail
//       bench/compare.py build/bench/ldap_bench miss raw --benchmark_filter=UserByEmail
//   - AuthMiss: the plug-in's Auth on a cache miss for a source with one URI and with three
//     (the user is bound on each of them):
//       bench/compare.py build/bench/ldap_bench three_uris one_uri --benchmark_filter=AuthMiss
// Benchmarks are named "<operation>/<subject>" so that bench/compare.py prints the two side by
// side. Needs the test slapd (VESK_TEST_LDAP_*), e.g.
//   scripts/with-test-servers.sh bench/compare.py build/bench/ldap_bench vesk peer
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/tools/tools.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"
#include "internal/testsupport/ldaptest/ldaptest.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace {

namespace udb = vesk::plugins::userdb::ldap::udb;
namespace ldaptest = vesk::testsupport::ldaptest;
using vesk::plugins::userdb::ldap::structs::LdapConnectionParams;

constexpr std::string_view kRoot = "plugins|1|ldapUserDB";
constexpr std::string_view kSource = "bench";
constexpr std::string_view kSource3 = "bench3";  // the same server three times
constexpr int kUsers = 1000;

// The subtree both subjects read, made by main and removed when the program ends.
std::optional<ldaptest::TempSubtree> tree;
const vesk::Context ctx = vesk::Context::Background();
vesk::plugins::userdb::ldap::ldapUserDB db;

std::string UserFilter() { return udb::ClassValueFilter("inetOrgPerson", "mail", "u500@vesk.test"); }

void OpenUserByEmailOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = udb::OpenConnection(ctx, kRoot, kSource);
    if (!conn) {
      state.SkipWithError(conn.error().Message().c_str());
      return;
    }
    auto found = conn->UserByEmail(ctx, "u500@vesk.test");
    conn->CloseConn();
    if (!found || *found != "u500@vesk.test") state.SkipWithError("u500 not found");
  }
  state.SetItemsProcessed(state.iterations());
}

void OpenUserByEmailPeer(benchmark::State& state) {
  const auto& s = tree->GetServer();
  auto conn = udb::DialAndBind(s.url, "", s.readerDN, s.readerPW);
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto found = conn->Search(tree->DN(), udb::Scope::WholeSubtree, UserFilter(), {"mail"}, 0);
    if (!found || found->size() != 1) state.SkipWithError("u500 not found");
  }
  state.SetItemsProcessed(state.iterations());
}

void GAL1000Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = udb::OpenConnection(ctx, kRoot, kSource);
    if (!conn) {
      state.SkipWithError(conn.error().Message().c_str());
      return;
    }
    auto all = conn->GetGALAllUsersInfos(ctx);
    conn->CloseConn();
    if (!all || all->size() != kUsers) state.SkipWithError("not 1000 records");
  }
  state.SetItemsProcessed(state.iterations());
}

void GAL1000Peer(benchmark::State& state) {
  const auto& s = tree->GetServer();
  for (auto _ : state) {
    auto out = ldaptest::Run({"ldapsearch", "-x", "-LLL", "-E", "pr=400/noprompt", "-H", s.url, "-D",
                              s.readerDN, "-w", s.readerPW, "-b", tree->DN(), "(objectClass=inetOrgPerson)"});
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void UserByEmailHit(benchmark::State& state) {
  if (!db.UserByEmail(ctx, kSource, "u500@vesk.test")) state.SkipWithError("u500 not found");
  for (auto _ : state) {
    auto found = db.UserByEmail(ctx, kSource, "u500@vesk.test");
    if (!found || *found != "u500@vesk.test") state.SkipWithError("u500 not found");
  }
  state.SetItemsProcessed(state.iterations());
}

void UserByEmailMiss(benchmark::State& state) {
  const std::string key = db.ubeCacheKey(kSource, "u500@vesk.test");
  for (auto _ : state) {
    db.Caches()->UbeCache.Delete(key);
    auto found = db.UserByEmail(ctx, kSource, "u500@vesk.test");
    if (!found || *found != "u500@vesk.test") state.SkipWithError("u500 not found");
  }
  state.SetItemsProcessed(state.iterations());
}

void AuthMiss(benchmark::State& state, std::string_view source) {
  const std::string key = db.authCacheKey(source, "u500@vesk.test", "u500-secret");
  for (auto _ : state) {
    db.Caches()->AuthCache.Delete(key);
    auto r = db.Auth(ctx, source, "u500@vesk.test", "u500-secret", false);
    if (!r || !r->Ok) state.SkipWithError("u500 not authenticated");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(UserByEmailHit)->Name("UserByEmail/hit")->UseRealTime();
BENCHMARK(UserByEmailMiss)->Name("UserByEmail/miss")->UseRealTime();
BENCHMARK(OpenUserByEmailPeer)->Name("UserByEmail/raw")->UseRealTime();
BENCHMARK_CAPTURE(AuthMiss, one, kSource)->Name("AuthMiss/one_uri")->UseRealTime();
BENCHMARK_CAPTURE(AuthMiss, three, kSource3)->Name("AuthMiss/three_uris")->UseRealTime();
BENCHMARK(OpenUserByEmailOurs)->Name("OpenUserByEmail/vesk")->UseRealTime();
BENCHMARK(OpenUserByEmailPeer)->Name("OpenUserByEmail/peer")->UseRealTime();
BENCHMARK(GAL1000Ours)->Name("GAL1000/vesk")->UseRealTime();
BENCHMARK(GAL1000Peer)->Name("GAL1000/peer")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto created = ldaptest::TempSubtree::Create();
  if (!created) {
    std::cerr << "needs the test LDAP server (scripts/with-test-servers.sh): "
              << created.error().Message() << "\n";
    return 1;
  }
  tree.emplace(std::move(*created));
  std::string ldif;
  for (int i = 0; i < kUsers; ++i) {
    ldif += fmt::format("dn: uid=u{0},{{{{base}}}}\nobjectClass: inetOrgPerson\nuid: u{0}\ncn: User {0}\n"
                        "sn: {0}\nmail: u{0}@vesk.test\ntelephoneNumber: +49 30 {0}\nuserPassword: u{0}-secret\n\n", i);
  }
  if (auto st = tree->Add(ldif); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  vesk::testsupport::memsettings::ScopedActive active{store};
  const auto& s = tree->GetServer();
  LdapConnectionParams p;
  p.ConnectURIs = {s.url};
  p.ConnectBindDN = s.readerDN;
  p.ConnectPassword = s.readerPW;
  p.ConnectBaseDN = tree->DN();
  p.ConnectTLSMinVer = "1.2";
  p.UserObjectclass = "inetOrgPerson";
  p.UserMailAttr = "mail";
  p.GALUserNameAttr = "cn";
  p.GALUserEmailAttr = "mail";
  p.GALUserPhoneAttr = "telephoneNumber";
  LdapConnectionParams p3 = p;
  p3.ConnectURIs = {s.url, s.url, s.url};
  namespace tools = vesk::plugins::userdb::ldap::tools;
  if (!store->StrListAppend(ctx, std::string(kRoot) + "|SourceIDs", std::string(kSource)) ||
      !store->StrListAppend(ctx, std::string(kRoot) + "|SourceIDs", std::string(kSource3)) ||
      !tools::WriteSettings(ctx, kRoot, kSource, p) || !tools::WriteSettings(ctx, kRoot, kSource3, p3)) {
    std::cerr << "cannot write the source's settings\n";
    return 1;
  }
  db.Init(ctx);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
