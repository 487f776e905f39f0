/*
 * Turns a STORE operation and its flag text into a StoreFlags value or an error. ReadStoreFlags
 * settles the operation first, then cuts the text at spaces and keeps each non-empty name that
 * CheckFlagName accepts. CheckFlagNames applies the same test to names already split.
 */
#include "internal/plugins/mailstorage/imap/store_flags.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap {

const Error ErrInvalidFlag = NewError("invalid flag");

namespace {

bool atomChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view(R"((){%*"\])").find(c) == std::string_view::npos;
}

}  // namespace

Status CheckFlagName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSystem = {"\\SEEN", "\\ANSWERED", "\\FLAGGED", "\\DELETED",
                                                              "\\DRAFT"};
  // The table is upper case, so "\seen" matches once raised. The empty check is needed because
  // all_of holds for an empty name.
  const bool valid = name.starts_with('\\')
                         ? std::ranges::find(kSystem, common::helpers::unicode::ToUpper(name)) != kSystem.end()
                         : !name.empty() && std::ranges::all_of(name, atomChar);
  if (valid) return {};
  // Wrapping ErrInvalidFlag lets callers match it with Is.
  return Fail(common::trace::Trace(
      WrapError(fmt::format("{}: {}", ErrInvalidFlag.Message(), common::format::Quote(name)), ErrInvalidFlag)));
}

Status CheckFlagNames(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (auto st = CheckFlagName(name); !st) return st;
  }
  return {};
}

Result<StoreFlags> ReadStoreFlags(std::string_view op, std::string_view flagsS) {
  // An empty op keeps the default, Set.
  StoreFlags out;
  if (op == "+") {
    out.op = StoreOp::Add;
  } else if (op == "-") {
    out.op = StoreOp::Del;
  } else if (!op.empty()) {
    return Fail(common::trace::Errorf("invalid op: {}", op));
  }
  // An empty name would become a flag "" in the storage's flag table.
  for (std::string_view rest = flagsS; !rest.empty();) {
    const auto at = rest.find(' ');
    // "a  b " yields "a", "", "b"; the empty piece is skipped.
    if (const auto name = rest.substr(0, at); !name.empty()) {
      if (auto st = CheckFlagName(name); !st) return Fail(st.error());
      out.names.emplace_back(name);
    }
    // Without this break, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::imap
