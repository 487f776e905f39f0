// A rule file: one JSON array of filter rules, kept per mailbox by the folder code and per domain
// by the plug-in (incoming and outgoing mail).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/types/rules.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// Unless a regular file is at `path`, creates it holding "[]" with mode 0640 (before the
// file-creation mask). A directory or symbolic link there is left alone; reading it then fails.
// Failures traced.
Status EnsureRulesFile(const std::string& path);

// The rules of the regular file at `path` (a symbolic link or FIFO there is refused, never
// followed or waited on); the literal null reads as no rules. Keys are matched without
// regard to case, other keys ignored. Failures (reading, parsing) traced.
Result<std::vector<types::RuleStruct>> ReadRulesFile(const std::string& path);

// Replaces the file at `path` with the rules as JSON indented by one tab per level, through a
// temporary file and a rename (mode 0640); a symbolic link at `path` is replaced, its target left
// alone. Failures traced.
Status WriteRulesFile(const std::string& path, std::span<const types::RuleStruct> rules);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
