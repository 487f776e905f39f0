// A small command-line application: named flags with one-letter aliases, required flags, a help
// flag and an action run with a context. Flag errors are reported the way the command promises:
// the help text on standard output (after an "Incorrect Usage:" line for a parse error), then the
// error returned to the caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::common::cli {

struct Flag {
  enum class Type { String, Int64 };

  std::string name;
  std::string alias;  // one letter, or empty
  std::string usage;
  Type type = Type::String;
  bool required = false;
  std::string* stringTarget = nullptr;  // Type::String
  int64_t* int64Target = nullptr;       // Type::Int64
};

struct App {
  std::string name;  // empty: the base name of the program path
  std::string usage;
  std::vector<Flag> flags;
  std::function<Status(const Context&)> action;

  // Parses `args` (program path first) into the flag targets and runs the action with `ctx`.
  // "--help" or "-h" writes the help text and succeeds without running the action.
  Status Run(const Context& ctx, const std::vector<std::string>& args, std::FILE* out = stdout) const;

  std::string HelpText(const std::string& programName) const;
};

}  // namespace vesk::common::cli
