#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vesk::testsupport::tcpproxy {

namespace {

int dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// Writes all of `data` to `to`; false on an error.
bool sendAll(int to, std::string_view data) {
  while (!data.empty()) {
    // A peer that closed its end must end the copy, not raise SIGPIPE in the test process.
    const ssize_t w = send(to, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Reads what is readable on `from` into `buf`; false at the end of the stream or on an error.
bool readSome(int from, std::string& buf) {
  char chunk[16384];
  const ssize_t n = read(from, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.assign(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

TestProxy::TestProxy(std::string host, int port) : host_(std::move(host)), targetPort_(port) {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

TestProxy::~TestProxy() {
  // The byte stays in the pipe, so it wakes every poll until the pipe is closed.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  threads_.clear();  // joins the forwarders, which the pipe woke too
  if (listener_ >= 0) close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void TestProxy::SetDown(bool down) {
  down_ = down;
  if (!down) return;
  std::lock_guard lock(mu_);
  for (int fd : open_) shutdown(fd, SHUT_RDWR);
}

void TestProxy::SetStalled(bool stalled) { stalled_ = stalled; }

void TestProxy::SetStallAfterFirstReply(bool on) { stallAfterFirstReply_ = on; }

void TestProxy::SetStallOnClientBytes(std::string marker) {
  std::lock_guard lock(mu_);
  stallMarker_ = std::move(marker);
}

void TestProxy::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (down_) {
      close(client);
      continue;
    }
    threads_.emplace_back([this, client](std::stop_token s) { forward(client, s); });
  }
}

void TestProxy::forward(int client, std::stop_token stop) {
  const int server = dial(host_, targetPort_);
  if (server < 0) {
    close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(client);
    open_.push_back(server);
  }
  const bool oneReply = stallAfterFirstReply_;
  bool replied = false;
  std::string buf;
  std::string held_back;  // client bytes kept from the server once they held the marker
  std::string tail;       // the client's last bytes, so a marker split between reads is found
  while (!stop.stop_requested() && !down_) {
    // While stalled the sockets are not read; the poll wakes every few milliseconds to see
    // whether the stall has ended.
    const bool held = stalled_ || (oneReply && replied);
    if (!held && !held_back.empty()) {
      // The stall that held these bytes has ended: they go first.
      if (!sendAll(server, held_back)) break;
      held_back.clear();
    }
    const short wanted = held ? 0 : POLLIN;
    pollfd fds[3] = {{client, wanted, 0}, {server, wanted, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, held ? 20 : -1) < 0) continue;
    if (fds[2].revents != 0) break;
    if (held) {
      // Nothing passes while held; a socket that broke ends the connection.
      if (((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) != 0) break;
      continue;
    }
    // A stall that began while this poll waited holds what it woke for.
    if (stalled_) continue;
    if (fds[0].revents != 0) {
      if (!readSome(client, buf)) break;
      std::string marker;
      {
        std::lock_guard lock(mu_);
        marker = stallMarker_;
      }
      if (!marker.empty()) {
        const std::string seen = tail + buf;
        if (seen.find(marker) != std::string::npos) {
          std::lock_guard lock(mu_);
          stallMarker_.clear();
          stalled_ = true;
          held_back = buf;
          tail.clear();
          continue;
        }
        tail = seen.substr(seen.size() - std::min(seen.size(), marker.size() - 1));
      }
      if (!sendAll(server, buf)) break;
    }
    if (fds[1].revents != 0) {
      if (!readSome(server, buf) || !sendAll(client, buf)) break;
      replied = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    std::erase(open_, client);
    std::erase(open_, server);
  }
  close(client);
  close(server);
}

}  // namespace vesk::testsupport::tcpproxy
