// For the tests that compare our IMAP answers with Dovecot's: the messages both sides read
// (Python's test_email messages and the synthetic ones of testdata/synthetic, with CRLF line
// ends but for the "*.lf.eml" ones), the comparison script beside them, and bytes carried through JSON.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/helpers/strings.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::plugins::mailstorage::imap::dovecotcorpus {

namespace testutil = testsupport::testmail;

inline const std::filesystem::path& kMessages = testsupport::testmail::kPythonEmailData;
inline const std::filesystem::path& kDoveadm = testsupport::testmail::kDoveadm;
inline const char* const kImap = "/usr/lib/dovecot/imap";

// This package's source folder (the tests run from the build tree).
inline std::filesystem::path SourceDir() { return testsupport::testmail::SourcePath("internal/plugins/mailstorage/imap"); }

inline std::filesystem::path CompareScript() { return SourceDir() / "testdata/dovecot_compare.py"; }

// Bytes as Latin-1 text, which JSON can carry whatever the bytes are.
inline std::string Latin(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) common::util::AppendUtf8(out, c);
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every message of the corpus as (file base name, bytes with CRLF line ends; "*.lf.eml" files
// as they are, named "*_lf"), in name order.
inline std::vector<std::pair<std::string, std::string>> Messages() {
  std::vector<std::filesystem::path> sources = testsupport::testmail::PythonEmailMessages();
  for (const auto& e : std::filesystem::directory_iterator(SourceDir() / "testdata/synthetic")) {
    sources.push_back(e.path());
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& src : sources) {
    // A "*.lf.eml" message is delivered as it is, with its bare LF line ends.
    const std::string stem = src.stem().string();
    if (stem.ends_with(".lf")) {
      out.emplace_back(stem.substr(0, stem.size() - 3) + "_lf", ReadFile(src));
    } else {
      out.emplace_back(stem, common::helpers::BytesCrlfs(ReadFile(src)));
    }
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace vesk::plugins::mailstorage::imap::dovecotcorpus
