/*
 * Converts argument text to 64-bit integers and fails with a message quoting the whole input.
 * ParseDate splits at the first two dashes, checks each part's form, and leaves the calendar check
 * to chrono. ParseNumber hands syntax and range to the shared integer reader.
 */
#include "internal/plugins/mailstorage/imap/search/arguments.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "internal/common/numbers/numbers.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::plugins::mailstorage::imap::search {

namespace trace = common::trace;

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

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
  // Refusing signs matters here because "+1" and "-994" would pass the length checks below.
  const auto dayNum = common::numbers::ParseInteger<unsigned>(day, common::numbers::Sign::None);
  const auto yearNum = common::numbers::ParseInteger<int>(year, common::numbers::Sign::None);
  // The length checks stop "001" as a day and "94" as a year, which parse as numbers.
  if (day.size() > 2 || !dayNum || year.size() != 4 || !yearNum) return bad();

  const std::string lowerMonth = common::util::AsciiLower(month);
  unsigned monthNum = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (lowerMonth == kMonths[i]) monthNum = static_cast<unsigned>(i + 1);
  if (monthNum == 0) return bad();

  const std::chrono::year_month_day ymd{std::chrono::year(*yearNum), std::chrono::month(monthNum),
                                        std::chrono::day(*dayNum)};
  // Catches what the digit checks let through, such as day 0 or 31 February.
  if (!ymd.ok()) return bad();
  // The day count becomes seconds and is negative before 1970: 31-Dec-1969 is day -1, giving
  // -86400.
  return std::chrono::sys_days(ymd).time_since_epoch() / std::chrono::seconds(1);
}

Result<int64_t> ParseNumber(std::string_view text) {
  const auto value = common::numbers::ParseInteger<int64_t>(text, common::numbers::Sign::PlusOrMinus);
  if (!value) return Fail(trace::Error(fmt::format("invalid number \"{}\"", text)));
  return *value;
}

}  // namespace vesk::plugins::mailstorage::imap::search
