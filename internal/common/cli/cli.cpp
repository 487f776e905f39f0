/*
 * Reads command-line arguments against a list of flag descriptions, writes each value through the
 * flag's target pointer, then runs the action. Run finds each flag by name or alias, converts its
 * value and remembers it, and checks the required flags only after the last argument. Values are
 * stored as they are met, so an error further along leaves earlier targets already changed. The
 * help text is built from the same flag list.
 */
#include "internal/common/cli/cli.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"

namespace vesk::common::cli {

namespace {

void Write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const auto& f : flags) {
    // The empty-alias test matters for an argument such as "--=x", whose name part is empty:
    // without it that would match a flag that has no alias.
    if (f.name == name || (!f.alias.empty() && f.alias == name)) return &f;
  }
  return nullptr;
}

// Stores `value` into the flag's target; false when it does not parse.
bool Assign(const Flag& flag, const std::string& value) {
  if (flag.type == Flag::Type::String) {
    *flag.stringTarget = value;
    return true;
  }
  int64_t n = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+15" is
  // read as 15.
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, n, 10);
  // Stopping before the end means trailing text: "12x" leaves ptr at the "x". The target is
  // written only after this test, so a bad value leaves it alone.
  if (ec != std::errc() || ptr != end || begin == end) return false;
  *flag.int64Target = n;
  return true;
}

}  // namespace

std::string App::HelpText(const std::string& programName) const {
  const std::string appName = name.empty() ? BaseName(programName) : name;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : flags) {
    std::string left = fmt::format("--{} value", f.name);
    if (!f.alias.empty()) left += fmt::format(", -{} value", f.alias);
    rows.emplace_back(std::move(left), f.usage);
  }
  rows.emplace_back("--help, -h", "show help");
  // The widest left column sets the padding: "--host value, -s value" is 22 characters, so
  // "--help, -h" is padded from 10 to 22.
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text = fmt::format("NAME:\n   {}{}\n\nUSAGE:\n   {} [global options] [arguments...]\n\n",
                                 appName, usage.empty() ? "" : " - " + usage, appName);
  text += "GLOBAL OPTIONS:\n";
  for (const auto& [left, right] : rows) text += fmt::format("   {:<{}}  {}\n", left, width, right);
  return text;
}

Status App::Run(const Context& ctx, const std::vector<std::string>& args, std::FILE* out) const {
  const std::string program = args.empty() ? "" : args.front();
  std::vector<const Flag*> seen;

  auto incorrectUsage = [&](std::string message) -> Status {
    Write(out, fmt::format("Incorrect Usage: {}\n\n{}", message, HelpText(program)));
    return Fail(NewError(std::move(message)));
  };

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // positional arguments are not used
    // The number of dashes does not decide between name and alias, so "-host" and "--s" are found
    // too.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    const std::string dash = arg[1] == '-' ? "--" : "-";
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "--host=a=b" gives "a=b". "--host=" gives an empty value and
    // does not take the next argument.
    if (const size_t eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
      hasValue = true;
    }
    if (body == "help" || body == "h") {
      Write(out, HelpText(program));
      return {};
    }
    const Flag* flag = FindFlag(flags, body);
    if (flag == nullptr) return incorrectUsage(fmt::format("flag provided but not defined: {}{}", dash, body));
    if (!hasValue) {
      if (i + 1 >= args.size()) return incorrectUsage(fmt::format("flag needs an argument: {}{}", dash, body));
      // The next argument is taken whatever it looks like, so "-p -1" stores -1.
      value = args[++i];
    }
    if (!Assign(*flag, value)) {
      return incorrectUsage(fmt::format("invalid value {} for flag {}{}: parse error",
                                        format::Quote(value), dash, body));
    }
    seen.push_back(flag);
  }

  std::vector<std::string> missing;
  for (const auto& f : flags) {
    // Addresses are compared, so a flag counts as given under its name or its alias, and with an
    // empty value too.
    if (f.required && std::find(seen.begin(), seen.end(), &f) == seen.end()) missing.push_back(f.name);
  }
  if (!missing.empty()) {
    Write(out, HelpText(program));
    const std::string names = fmt::format("{}", fmt::join(missing, ", "));
    const char* noun = missing.size() == 1 ? "flag" : "flags";
    return Fail(NewError(fmt::format("Required {} {} not set", noun, format::Quote(names))));
  }
  return action ? action(ctx) : Status();
}

}  // namespace vesk::common::cli
