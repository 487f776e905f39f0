// Differential test against Dovecot: the ENVELOPE, BODY and BODYSTRUCTURE texts of Python's
// test_email messages (with CRLF line ends) and of the synthetic messages in testdata/synthetic
// are compared with what `doveadm fetch` answers over a Maildir holding the same files. The
// comparison and its allow-list of expected differences are in testdata/dovecot_compare.py.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/strings.hpp"
#include "internal/common/rawmessage/test_util.hpp"
#include "internal/common/util/utf8_text.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"

namespace vesk::plugins::mailstorage::imap {
namespace {

namespace fs = std::filesystem;
namespace testutil = common::rawmessage::testutil;
using nlohmann::json;

const fs::path kMessages = "/usr/lib/python3.11/test/test_email/data";
const char* kDoveadm = "/usr/bin/doveadm";

fs::path SourceDir() {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  return fs::path(src ? src : ".") / "internal/plugins/mailstorage/imap";
}

// Bytes as Latin-1 text, which JSON can carry whatever the bytes are.
std::string latin(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) common::util::AppendUtf8(out, c);
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StructureDovecot, SameTextsAsDovecot) {
  VESK_REQUIRE_PEER_FILE(kMessages, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(kDoveadm, "dovecot-core");

  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(kMessages)) {
    if (e.path().filename().string().starts_with("msg_")) sources.push_back(e.path());
  }
  for (const auto& e : fs::directory_iterator(SourceDir() / "testdata/synthetic")) {
    sources.push_back(e.path());
  }
  ASSERT_GT(sources.size(), 50u);

  const fs::path dir = fs::temp_directory_path() / ("vesk-dovecot-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Maildir/cur");
  fs::create_directories(dir / "Maildir/new");
  fs::create_directories(dir / "Maildir/tmp");

  json ours = json::object();
  for (const auto& src : sources) {
    const std::string base = src.stem().string();
    const std::string message = common::helpers::BytesCrlfs(readFile(src));
    std::ofstream(dir / "Maildir/cur" / (base + ":2,"), std::ios::binary) << message;
    auto s = BuildStructure(message);
    if (!s) {
      ours[base] = {{"error", testutil::Msg(s.error())}};
      continue;
    }
    ours[base] = {{"envelope", latin(s->Envelope)},
                  {"body", latin(s->Body)},
                  {"bodystructure", latin(s->Bodystructure)}};
  }
  std::ofstream(dir / "ours.json") << ours.dump(1);

  int status = 0;
  const std::string out = testutil::RunCommand(
      "python3 " + testutil::ShellQuote((SourceDir() / "testdata/dovecot_compare.py").string()) + " " +
          testutil::ShellQuote(dir.string()) + " 2>&1",
      &status);
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::cout << out;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
