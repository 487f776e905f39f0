#include "internal/plugins/mailstorage/imap/search/arguments.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::plugins::mailstorage::imap::search {

namespace trace = common::trace;

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool AllDigits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int Digits(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Result<int64_t> ParseDate(std::string_view text) {
  auto bad = [&] { return Fail(trace::Error(fmt::format("invalid date \"{}\"", text))); };
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return bad();
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return bad();
  const std::string_view day = text.substr(0, first);
  const std::string_view month = text.substr(first + 1, second - first - 1);
  const std::string_view year = text.substr(second + 1);
  if (day.size() > 2 || !AllDigits(day) || year.size() != 4 || !AllDigits(year)) return bad();

  const std::string lowerMonth = common::util::AsciiLower(month);
  unsigned monthNum = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (lowerMonth == kMonths[i]) monthNum = static_cast<unsigned>(i + 1);
  if (monthNum == 0) return bad();

  const std::chrono::year_month_day ymd{std::chrono::year(Digits(year)),
                                        std::chrono::month(monthNum),
                                        std::chrono::day(static_cast<unsigned>(Digits(day)))};
  if (!ymd.ok()) return bad();
  return std::chrono::sys_days(ymd).time_since_epoch() / std::chrono::seconds(1);
}

Result<int64_t> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  // from_chars reads a "-" itself but no "+"; after a "+" no second sign may follow.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = {};
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return Fail(trace::Error(fmt::format("invalid number \"{}\"", text)));
  return value;
}

}  // namespace vesk::plugins::mailstorage::imap::search
