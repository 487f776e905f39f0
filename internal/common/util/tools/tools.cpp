/*
 * Splits mail addresses after trimming and lower-casing them, and draws random letters from one
 * generator shared by all callers.
 */
#include "internal/common/util/tools/tools.hpp"

#include <mutex>
#include <random>

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::util::tools {

namespace unicode = helpers::unicode;

EmailParts SplitEmail(std::string_view address) {
  EmailParts out;
  out.address = unicode::ToLower(unicode::TrimSpace(address));
  const std::string_view a = out.address;
  const size_t at = a.find('@');
  // Without an "@" the length is npos, which takes the whole text: "bob" is all local part.
  out.local = std::string(a.substr(0, at));
  if (at != std::string_view::npos) {
    const std::string_view rest = a.substr(at + 1);
    out.domain = std::string(rest.substr(0, rest.find('@')));
  }
  return out;
}

std::string GenRandomString(size_t n) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out(n, '\0');
  // Each draw changes the generator's state, so threads must take turns.
  std::lock_guard lock(mu);
  for (char& c : out) c = kLetters[pick(gen)];
  return out;
}

}  // namespace vesk::common::util::tools
