/*
 * Keeps a list of filter rules in one JSON file: an empty list is created where none exists, the
 * list is parsed back into structs, and saving rewrites it whole. Nothing is kept between calls,
 * so of two overlapping rounds of reading, changing and writing the later write wins.
 */
#include "internal/plugins/mailstorage/maildir/mbox/rules_file.hpp"

#include <sys/stat.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;

namespace {
constexpr unsigned kRulesFileMode = 0640;
}  // namespace

Status EnsureRulesFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a regular file does not pass as one. The content
  // of an existing file is not checked here.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
  // A directory or a symbolic link makes the exclusive creation find a name taken, and stays;
  // reading it then fails, and saving rules replaces a link.
  if (auto made = common::fsutil::CreateNewFile(path, "[]", kRulesFileMode); !made) {
    return Fail(trace::Trace(made.error()));
  }
  return {};
}

Result<std::vector<types::RuleStruct>> ReadRulesFile(const std::string& path) {
  auto text = common::fsutil::ReadRegularFile(path);
  if (!text) return Fail(trace::Trace(text.error()));
  auto rules = types::ParseJson<types::NullableList<types::RuleStruct>>(*text);
  if (!rules) return Fail(trace::Trace(rules.error()));
  return types::Items(*rules);
}

Status WriteRulesFile(const std::string& path, std::span<const types::RuleStruct> rules) {
  // Starting from an array makes an empty span come out as [] and not as null.
  types::Json list = types::Json::array();
  for (const auto& rule : rules) list.push_back(types::EncodeJson(rule));
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw.
  const std::string text = list.dump(1, '\t', false, types::Json::error_handler_t::replace);
  if (auto st = common::fsutil::ReplaceFile(path, text, kRulesFileMode); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
