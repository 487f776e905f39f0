// A TCP forwarder on a loopback port, for tests that need to take a server away, bring it back or
// make it stop answering, without touching the server that other tests share; it counts dials.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testsupport::tcpproxy {

class TestProxy {
public:
  // Listens on 127.0.0.1 at a free port and forwards each connection to host:port.
  TestProxy(std::string host, int port);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  // False when the listening socket could not be made.
  bool Ok() const { return listener_ >= 0; }
  int Port() const { return port_; }
  // Down: every forwarded connection is cut, and new ones are accepted and closed at once, as a
  // stopped server would. Up: forwarding again.
  void SetDown(bool down);
  // Stalled: connections stay open, new ones are accepted, but no byte passes in either
  // direction until the stall ends, as a server that stopped answering. Bytes held back are
  // forwarded afterwards.
  void SetStalled(bool stalled);
  // While set, each new connection passes the client's first bytes and the server's first answer
  // (for LDAP: a bind and its result) and then stalls for good, as a server that stops answering
  // in the middle of a session. Connections made after it is cleared forward as usual.
  void SetStallAfterFirstReply(bool on);
  // While set (not empty), the first bytes a client sends that hold `marker` are held back and
  // every connection stalls from then on, as SetStalled(true) does: a server that stops answering
  // at one known request, however fast the client got there. Stalled() tells whether it has.
  void SetStallOnClientBytes(std::string marker);
  bool Stalled() const { return stalled_.load(); }
  // Connections accepted so far, forwarded or not: how often a client dialled.
  int Accepted() const { return accepted_.load(); }

private:
  void acceptLoop(std::stop_token stop);
  void forward(int client, std::stop_token stop);

  std::string host_;
  int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe that wakes every poll
  std::atomic<bool> down_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stallAfterFirstReply_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string stallMarker_;  // guarded by mu_
  std::vector<int> open_;  // forwarded sockets, both ends
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace vesk::testsupport::tcpproxy
