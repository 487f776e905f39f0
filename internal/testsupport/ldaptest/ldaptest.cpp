/*
 * Gives tests a real LDAP directory by running the OpenLDAP programs as child processes. The
 * server's addresses and accounts are read from the environment on every call, and nothing is
 * cached. Additions pass through AddLdif, which fills in the base DN and hands the text to Run;
 * Run turns a non-zero exit into an error carrying the program's standard error. A TempSubtree
 * deletes its entries on the shared server when it goes, while a PrivateServer owns a slapd
 * process and a folder, and ends the process before removing the folder.
 */
#include "internal/testsupport/ldaptest/ldaptest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::testsupport::ldaptest {

namespace trace = common::trace;
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as missing, so callers need no second check for "".
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A file that cannot be opened reads as "", with no error; AddLdifFile therefore tests for
// existence itself.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of its own in the temporary folder, removed when this goes.
struct TempFile {
  fs::path path;
  // mkstemp replaces the X characters in place and creates the file in the same step, which is why
  // it gets a writable string and why the path is copied only afterwards.
  explicit TempFile(std::string_view content) {
    std::string tmpl = (fs::temp_directory_path() / "vesk-ldaptest-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    path = tmpl;
    if (fd < 0) return;
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round goes on at
    // offset 4 with 6 left.
    for (size_t off = 0; off < content.size();) {
      const ssize_t n = write(fd, content.data() + off, content.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~TempFile() {
    // The error_code overload keeps the destructor from throwing when the file cannot be removed.
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, or the loop
// would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off afterwards: "YQ=="
// gives n = 3, less 2 leaves the single byte "a". Malformed input gives "".
std::string base64Decode(std::string_view in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  if (in.ends_with("==")) len -= 2;
  else if (in.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

}  // namespace

std::optional<Server> ServerFromEnv() {
  Server s;
  auto url = env("VESK_TEST_LDAP_URL");
  auto base = env("VESK_TEST_LDAP_BASE_DN");
  auto dn = env("VESK_TEST_LDAP_BIND_DN");
  auto pw = env("VESK_TEST_LDAP_BIND_PW");
  auto readerDN = env("VESK_TEST_LDAP_READER_DN");
  auto readerPW = env("VESK_TEST_LDAP_READER_PW");
  auto ldapsURL = env("VESK_TEST_LDAPS_URL");
  auto conf = env("VESK_TEST_LDAP_SLAPD_CONF");
  if (!url || !ldapsURL || !base || !dn || !pw || !readerDN || !readerPW || !conf) return std::nullopt;
  // The values are matched to the fields by position, so this order must follow the declaration of
  // Server.
  return Server{*url, *ldapsURL, *base, *dn, *pw, *readerDN, *readerPW, *conf};
}

namespace {

// FAIL and GTEST_SKIP return from the function they stand in and need it to return void, hence
// this helper apart from RequireServer, which returns a bool.
void requireServer() {
  if (ServerFromEnv()) return;
  const char* message =
      "LDAP test server not configured: VESK_TEST_LDAP_URL, _BASE_DN, _BIND_DN, _BIND_PW, "
      "_READER_DN, _READER_PW, _SLAPD_CONF and VESK_TEST_LDAPS_URL must be set (scripts/with-test-servers.sh sets them)";
  if (env("CI").value_or("") == "true") FAIL() << message;
  GTEST_SKIP() << message;
}

}  // namespace

bool RequireServer() {
  requireServer();
  // The helper's early return does not reach the caller, so the outcome is read back from
  // GoogleTest. A fatal failure earlier in the same test also makes this false.
  return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure();
}

std::pair<std::string, int> HostPort(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {std::string(rest), 0};
  int port = 0;
  // stoi throws when there are no leading digits or the number is too large for an int; the port
  // then stays 0.
  try {
    port = std::stoi(std::string(rest.substr(colon + 1)));
  } catch (const std::exception&) {
  }
  return {std::string(rest.substr(0, colon)), port};
}

// Only standard output goes through a pipe; input and standard error use files. The parent thus
// has a single stream to drain and cannot deadlock with a child that is blocked on another one.
Result<std::string> Run(const std::vector<std::string>& args, std::string_view input) {
  TempFile in(input), err("");
  int out[2];
  // With O_CLOEXEC the child's original pipe ends vanish at exec, while the copy dup2 makes on
  // descriptor 1 stays open.
  if (args.empty() || pipe2(out, O_CLOEXEC) != 0) return Fail(trace::Error("cannot run"));
  const pid_t pid = fork();
  if (pid == 0) {
    const int inFd = open(in.path.c_str(), O_RDONLY);
    const int errFd = open(err.path.c_str(), O_WRONLY);
    dup2(inFd, 0);
    dup2(out[1], 1);
    dup2(errFd, 2);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output inherited
    // from the test process; a program that is not found shows up as status 127.
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(out[1]);
  std::string stdoutText;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) stdoutText.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int ws = 0;
  // Waiting comes after reading: a child whose output fills the pipe would otherwise block while
  // the parent waits for it to exit.
  waitpid(pid, &ws, 0);
  const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  if (status != 0) {
    return Fail(trace::Errorf("{} exited with {}: {}", args[0], status, readFile(err.path)));
  }
  return stdoutText;
}

Result<TempSubtree> TempSubtree::Create() {
  auto server = ServerFromEnv();
  if (!server) return Fail(trace::Error("LDAP test server not configured"));
  static std::atomic<int> counter{0};
  static const uint32_t salt = std::random_device{}();
  // The process id and the counter keep names apart within a run, and the random salt does so when
  // a process id comes round again. An example is "t4711x0x0badf00d".
  const std::string ou = fmt::format("t{}x{}x{:08x}", getpid(), counter++, salt);
  const std::string dn = fmt::format("ou={},{}", ou, server->baseDN);
  TempSubtree tree(std::move(*server), dn);
  // fmt halves the doubled braces, so AddLdif receives "{{base}}" and puts in the new DN: the
  // first entry added is the subtree's own root.
  if (auto st = tree.Add(fmt::format("dn: {{{{base}}}}\nobjectClass: organizationalUnit\nou: {}\n", ou)); !st) {
    // An empty DN tells the destructor that there is nothing to delete.
    tree.dn_.clear();
    return Fail(trace::Trace(st.error()));
  }
  return tree;
}

// exchange is needed for the DN because a moved-from string has no guaranteed content; the source
// must end up empty, or its destructor would delete the subtree the new object now owns.
TempSubtree::TempSubtree(TempSubtree&& other) noexcept
    : server_(std::move(other.server_)), dn_(std::exchange(other.dn_, std::string())) {}

TempSubtree::~TempSubtree() {
  if (dn_.empty()) return;
  // The -r option deletes the children before the root. A destructor cannot return the error, so
  // it goes to standard error.
  auto r = Run({"ldapdelete", "-x", "-H", server_.url, "-D", server_.bindDN, "-w", server_.bindPW, "-r", dn_});
  if (!r) std::cerr << "removing test subtree " << dn_ << ": " << r.error().Message() << "\n";
}

// ldapadd reads the LDIF from standard input and stops at the first entry that fails; the entries
// before it stay in the directory.
Status AddLdif(const Server& server, std::string_view base, std::string_view ldif) {
  auto r = Run({"ldapadd", "-x", "-H", server.url, "-D", server.bindDN, "-w", server.bindPW},
               replaceAll(std::string(ldif), "{{base}}", base));
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

Status AddLdifFile(const Server& server, std::string_view base, std::string_view relativePath) {
  const fs::path path = fs::path(env("VESK_SOURCE_DIR").value_or(".")) / relativePath;
  if (!fs::exists(path)) return Fail(trace::Errorf("no LDIF file {}", path.string()));
  if (auto st = AddLdif(server, base, readFile(path)); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status TempSubtree::Add(std::string_view ldif) const {
  if (auto st = AddLdif(server_, dn_, ldif); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status TempSubtree::AddFile(std::string_view relativePath) const {
  if (auto st = AddLdifFile(server_, dn_, relativePath); !st) return Fail(trace::Trace(st.error()));
  return {};
}

namespace {

// A loopback port that nothing listened on a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it took.
  // If any call fails the result is 0.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The shared server's configuration with the pid file and the database moved into `dir`.
std::string privateConfig(const std::string& shared, const fs::path& dir) {
  std::string out;
  std::istringstream in(shared);
  for (std::string line; std::getline(in, line);) {
    // Both paths must differ from the shared server's, or two slapd processes would use the same
    // database and pid file. Other lines are copied as they are.
    if (line.starts_with("pidfile")) line = "pidfile " + (dir / "slapd.pid").string();
    if (line.starts_with("directory")) line = "directory " + (dir / "data").string();
    out += line + "\n";
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<PrivateServer>> PrivateServer::Start() {
  auto shared = ServerFromEnv();
  if (!shared) return Fail(trace::Error("LDAP test server not configured"));
  std::string tmpl = (fs::temp_directory_path() / "vesk-slapd-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail(trace::Error("cannot make a folder for slapd"));
  std::unique_ptr<PrivateServer> s(new PrivateServer());
  // Set before anything else can fail, so that each later error return removes the folder through
  // the destructor.
  s->dir_ = tmpl;
  const fs::path dir(tmpl);
  fs::create_directories(dir / "data");
  {
    // The inner block closes the stream, which puts the whole configuration on disk before slapd
    // reads it.
    std::ofstream conf(dir / "slapd.conf");
    conf << privateConfig(readFile(shared->slapdConf), dir);
  }
  const int port = freePort();
  s->server_ = *shared;
  s->server_.url = fmt::format("ldap://127.0.0.1:{}", port);
  s->server_.ldapsURL.clear();
  s->server_.slapdConf = (dir / "slapd.conf").string();

  const std::string confPath = s->server_.slapdConf, listen = s->server_.url + "/";
  const std::string logPath = (dir / "slapd.log").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    // A test process that dies does not leave its slapd behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // With -d slapd stays in the foreground, as this process's child.
    execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", confPath.c_str(), "-h", listen.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return Fail(trace::Error("cannot start slapd"));
  // From here on the destructor also ends the process, including when slapd does not come up or
  // the first entries are refused.
  s->pid_ = pid;
  bool up = false;
  // Up to 100 tries with a pause of 100 ms give 10 seconds of waiting, plus the time the searches
  // take.
  for (int i = 0; i < 100 && !up; ++i) {
    up = static_cast<bool>(Run({"ldapsearch", "-x", "-H", s->server_.url, "-b", "", "-s", "base"}));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) return Fail(trace::Errorf("private slapd did not start: {}", readFile(logPath)));
  const auto& v = s->server_;
  // The base entry comes first because the reader needs an existing parent. With dc and cn fixed
  // in the text, the base DN has to begin with dc=vesk and the reader's with cn=reader.
  if (auto st = AddLdif(v, v.baseDN,
                        fmt::format("dn: {0}\nobjectClass: dcObject\nobjectClass: organization\no: vesk test\n"
                                    "dc: vesk\n\ndn: {1}\nobjectClass: organizationalRole\n"
                                    "objectClass: simpleSecurityObject\ncn: reader\nuserPassword: {2}\n",
                                    v.baseDN, v.readerDN, v.readerPW));
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return s;
}

PrivateServer::~PrivateServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Status PrivateServer::Add(std::string_view ldif) const {
  if (auto st = AddLdif(server_, server_.baseDN, ldif); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status PrivateServer::AddFile(std::string_view relativePath) const {
  if (auto st = AddLdifFile(server_, server_.baseDN, relativePath); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Asks with SIGTERM and polls 100 times at 50 ms, so slapd has about 5 seconds to close its
// database before SIGKILL. Both paths reap the child and set pid_ to -1, so a second call does not
// signal a process id that may have been reused.
void PrivateServer::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int ws = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &ws, 0);
  pid_ = -1;
}

std::vector<LdifEntry> ParseLdif(std::string_view text) {
  std::vector<LdifEntry> entries;
  // Attribute lines go to the last entry begun; lines before the first "dn:" are ignored.
  bool open = false;
  auto flush = [&] { open = false; };
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After a last line without a newline, pos moves past the end and stops the loop; "a\nb" gives
    // positions 0, 2 and 4.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    std::string value;
    // A second colon marks base64: "cn:: YQ==" is stored under "cn" as "a".
    if (!rest.empty() && rest.front() == ':') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      value = base64Decode(rest);
    } else {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      value = std::string(rest);
    }
    if (name == "dn") {
      entries.push_back(LdifEntry{value, {}});
      open = true;
    } else if (open) {
      // Repeated attribute lines add to the same vector, so multiple values keep their order in
      // the text.
      entries.back().attributes[name].push_back(std::move(value));
    }
  }
  return entries;
}

void SubtreeTest::SetUp() {
  // GoogleTest does not run the test body after a skip or a fatal failure in SetUp, so tests may
  // use the tree without checking it.
  if (!RequireServer()) return;
  auto created = TempSubtree::Create();
  ASSERT_TRUE(created) << created.error().Message();
  // emplace builds the subtree through the move constructor, as its move assignment is deleted;
  // the object left behind has an empty DN and deletes nothing.
  tree.emplace(std::move(*created));
}

}  // namespace vesk::testsupport::ldaptest
