// Test fixture of the sessions' SASL exchanges: the login fixture, a connected socket pair whose
// far end plays the client (its lines written first, then the end of its stream), the journal
// captured, and a check that the fixed password shows in no log line, plain or in Base64.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/net_reader.hpp"
#include "internal/common/rawmessage/base64.hpp"
#include "internal/engines/auth/login_fixture_test.hpp"
#include "internal/plugins/settingsdb/cluster_status.hpp"

namespace vesk::engines::mail::sasl::testing {

// Ann's password: its PLAIN response holds "+" in the standard alphabet, "-" in the URL-safe one.
inline const std::string kPassword = "annpw~~>";

inline std::string B64(std::string_view bytes) {
  std::string out;
  common::rawmessage::Base64Encoder e;
  e.Update(bytes, out);
  e.Final(out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
inline std::string Plain(std::string_view authz, std::string_view login, std::string_view pw) {
  std::string raw(authz);
  raw.push_back('\0');
  raw.append(login);
  raw.push_back('\0');
  raw.append(pw);
  return B64(raw);
}
inline std::string UrlSafe(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

class ExchangeTest : public auth::testing::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    passwords["ann@example.com"] = kPassword;
    NewConnection();
  }
  void TearDown() override {
    (void)plugins::settingsdb::RemoveMailboxRename(ctx, "ann@example.com");
    CloseConnection();
    for (const auto& line : journal.Lines()) {
      for (const std::string& secret :
           {kPassword, B64(kPassword), Plain("", "ann@example.com", kPassword),
            UrlSafe(Plain("", "ann@example.com", kPassword))}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  void NewConnection() {
    CloseConnection();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader = std::make_shared<common::helpers::NetReader>(
        std::make_shared<common::helpers::FdDeadlineReader>(fds[0]), 1024,
        std::chrono::seconds(2));
    writer = std::make_shared<common::helpers::FdBufferedWriter>(fds[0]);
  }
  void CloseConnection() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // A session of either kind on this connection, for a client at `ip`.
  template <typename Session>
  Session SessionOn(std::string sid, std::string ip) {
    Session s;
    s.Sid = std::move(sid);
    s.SenderIP = std::move(ip);
    s.Reader = reader;
    s.Writer = writer;
    return s;
  }

  // The client's lines, each with CR LF, then the end of its stream.
  void ClientSends(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\r\n";
    ASSERT_EQ(::write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    ::shutdown(fds[1], SHUT_WR);
  }
  // Everything the server wrote, split into lines without CR LF; ends the server's stream.
  std::vector<std::string> ServerSent() {
    ::shutdown(fds[0], SHUT_WR);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t at; (at = all.find("\r\n")) != std::string::npos; all.erase(0, at + 2)) {
      lines.push_back(all.substr(0, at));
    }
    EXPECT_EQ(all, "") << "an unterminated reply";
    return lines;
  }
  // The journal lines that start with `prefix`.
  std::vector<std::string> LinesStarting(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : journal.Lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Bans at the `max`-th failure of an address.
  void BanAt(int64_t max) {
    ASSERT_TRUE(store->SetBool(ctx, "AuthSecurity", true));
    ASSERT_TRUE(store->SetInt(ctx, "MaxFailedAuthAttempts", max));
    ASSERT_TRUE(store->SetInt(ctx, "FailedAuthLookupMinutes", 10));
  }
  bool Banned(std::string_view ip) {
    auto r = store->GetBanList(ctx)->IsBanned(ctx, ip);
    return r && *r;
  }
  // IP access on for example.com: group "Office" may log in from 192.0.2.0/24 only.
  void RestrictIPs() {
    storage->SetCalsFeatures(true);
    storage->SetCIDRPools({{"Office", {"192.0.2.0/24"}}});
    groups["ann@example.com"] = {"Office"};
    ASSERT_TRUE(store->SetBool(ctx, "CIDRAccess|example.com|Enabled", true));
  }

  testsupport::fakeplugins::JournalCapture journal;
  int fds[2] = {-1, -1};
  std::shared_ptr<common::helpers::NetReader> reader;
  std::shared_ptr<common::helpers::FdBufferedWriter> writer;
};

}  // namespace vesk::engines::mail::sasl::testing
