// The domain-wide rule files of the Maildir storage, for incoming and for outgoing mail.

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/mailbox_paths.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/rules_file.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;
using common::fsutil::JoinPath;

namespace {

// Incoming and outgoing rules differ only in the file name, so both directions share the helpers
// below. For the domain example.org, the two files sit side by side in the example.org directory
// under the mail root.
constexpr std::string_view kIncomingRulesFile = "vesk_rules.json";
constexpr std::string_view kOutgoingRulesFile = "vesk_outgoing_rules.json";
// The owner has full access, the group may list and enter, and others get nothing.
constexpr unsigned kDomainDirMode = 0750;

// The path of the domain's rule file `fileName`, the file created holding "[]" (and the domain
// directory with its missing parents) when missing.
Result<std::string> getGlobalRulesPath(const Context& ctx, std::string_view domain,
                                       std::string_view fileName) {
  // The domain is about to become a directory name, so it is checked before anything is looked up
  // or created with it.
  if (auto st = CheckNames({domain}); !st) return Fail(st.error());
  auto root = ReadMailDirRoot(ctx, domain);
  if (!root) return Fail(trace::Trace(root.error()));
  const std::string domainDir = JoinPath(*root, domain);
  // The directory has to exist before the rule file can be created inside it.
  if (auto st = common::fsutil::MkdirAll(domainDir, kDomainDirMode); !st) return Fail(trace::Trace(st.error()));
  std::string path = JoinPath(domainDir, fileName);
  if (auto st = mbox::EnsureRulesFile(path); !st) return Fail(trace::Trace(st.error()));
  return path;
}

// Even a read goes through getGlobalRulesPath, so the first read for a domain can create its
// directory and rule file. It therefore needs write access to the root while either is missing.
Result<std::vector<types::RuleStruct>> readRules(const Context& ctx, std::string_view domain,
                                                 std::string_view fileName) {
  auto path = getGlobalRulesPath(ctx, domain, fileName);
  if (!path) return Fail(trace::Trace(path.error()));
  auto rules = mbox::ReadRulesFile(*path);
  if (!rules) return Fail(trace::Trace(rules.error()));
  return rules;
}

// Resolving the path first means the directory exists by the time the rules are written. On a
// domain's first save the file is created with "[]" and then written with the given rules. A
// failure in either step is returned with the trace added.
Status saveRules(const Context& ctx, std::string_view domain, std::string_view fileName,
                 std::span<const types::RuleStruct> rules) {
  auto path = getGlobalRulesPath(ctx, domain, fileName);
  if (!path) return Fail(trace::Trace(path.error()));
  if (auto st = mbox::WriteRulesFile(*path, rules); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace

// Must use the same file name constant as SaveGlobalRules, or saved rules would not be read back.
Result<std::vector<types::RuleStruct>> maildirStorage::GetParsedGlobalRules(
    const Context& ctx, std::string_view domain) {
  return readRules(ctx, domain, kIncomingRulesFile);
}

// Pairs with SaveOutgoingGlobalRules through the outgoing file name.
Result<std::vector<types::RuleStruct>> maildirStorage::GetParsedOutgoingGlobalRules(
    const Context& ctx, std::string_view domain) {
  return readRules(ctx, domain, kOutgoingRulesFile);
}

Status maildirStorage::SaveGlobalRules(const Context& ctx, std::string_view domain,
                                       std::span<const types::RuleStruct> rules) {
  return saveRules(ctx, domain, kIncomingRulesFile, rules);
}

// Leaves the incoming rules untouched, as they live in their own file.
Status maildirStorage::SaveOutgoingGlobalRules(const Context& ctx, std::string_view domain,
                                               std::span<const types::RuleStruct> rules) {
  return saveRules(ctx, domain, kOutgoingRulesFile, rules);
}

}  // namespace vesk::plugins::mailstorage::maildir
