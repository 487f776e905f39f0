// Differential test against Dovecot: the ENVELOPE, BODY and BODYSTRUCTURE texts of Python's
// test_email messages (with CRLF line ends) and of the synthetic messages in testdata/synthetic
// are compared with what `doveadm fetch` answers over a Maildir holding the same files. The
// comparison and its allow-list of expected differences are in testdata/dovecot_compare.py.

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/plugins/mailstorage/imap/dovecot_corpus_test.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"

namespace vesk::plugins::mailstorage::imap {
namespace {

namespace fs = std::filesystem;
namespace testutil = testsupport::testmail;
using nlohmann::json;

TEST(StructureDovecot, SameTextsAsDovecot) {
  VESK_REQUIRE_PEER_FILE(dovecotcorpus::kMessages, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(dovecotcorpus::kDoveadm, "dovecot-core");

  const auto messages = dovecotcorpus::Messages();
  ASSERT_GT(messages.size(), 50u);

  const fs::path dir = fs::temp_directory_path() / ("vesk-dovecot-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Maildir/cur");
  fs::create_directories(dir / "Maildir/new");
  fs::create_directories(dir / "Maildir/tmp");

  json ours = json::object();
  for (const auto& [base, message] : messages) {
    std::ofstream(dir / "Maildir/cur" / (base + ":2,"), std::ios::binary) << message;
    auto s = BuildStructure(message);
    if (!s) {
      ours[base] = {{"error", testutil::Msg(s.error())}};
      continue;
    }
    ours[base] = {{"envelope", dovecotcorpus::Latin(s->Envelope)},
                  {"body", dovecotcorpus::Latin(s->Body)},
                  {"bodystructure", dovecotcorpus::Latin(s->Bodystructure)}};
  }
  std::ofstream(dir / "ours.json") << ours.dump(1);

  int status = 0;
  const std::string out = testutil::RunCommand(
      "python3 " + testutil::ShellQuote(dovecotcorpus::CompareScript().string()) + " " +
          testutil::ShellQuote(dir.string()) + " 2>&1",
      &status);
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::cout << out;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
