/*
 * Turns the date-time text of a mail header into Unix seconds in one left-to-right pass.
 * ParseMailDate first unfolds the text into a local string, then a small cursor class walks over
 * it, each helper consuming one kind of token and moving the shared position. Comments and blanks
 * are skipped between parts, and the first part that doesn't fit ends the parse with the same
 * error. The calendar check comes last, once day, month and year are known, and the zone offset is
 * then subtracted to reach UTC.
 */
#include "internal/common/rawmessage/date.hpp"

#include <array>
#include <chrono>
#include <string>

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {

namespace {

// Lower case, because Word() lowers what it reads; the index plus one is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

struct ZoneName {
  std::string_view name;
  int hours;
};
// Whole hours relative to UTC, negative to the west. Names missing here are still accepted and
// keep offset 0.
constexpr std::array<ZoneName, 11> kZones = {{{"ut", 0},
                                              {"gmt", 0},
                                              {"z", 0},
                                              {"est", -5},
                                              {"edt", -4},
                                              {"cst", -6},
                                              {"cdt", -5},
                                              {"mst", -7},
                                              {"mdt", -6},
                                              {"pst", -8},
                                              {"pdt", -7}}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Reader {
public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Skips blanks, tabs and (nested) comments; false for a comment that is never closed.
  bool SkipCFWS() {
    // Having nothing to skip counts as success, so separators are optional: "21Nov1997" reads like
    // "21 Nov 1997". The outer loop repeats because blanks and further comments may follow a
    // closed one.
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] != '(') return true;
      int depth = 0;
      for (; pos_ < s_.size(); ++pos_) {
        const char c = s_[pos_];
        // A backslash hides the next character, so "\)" inside a comment doesn't close it.
        if (c == '\\') {
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          ++pos_;
          break;
        }
      }
      if (depth != 0) return false;
    }
  }
  // A run of at most `max` digits, at least `min`; -1 when there is none.
  int Number(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    while (pos_ < s_.size() && n < max && IsDigit(s_[pos_])) {
      v = v * 10 + (s_[pos_++] - '0');
      ++n;
    }
    // A digit left over after `max` is a failure too: "123" read as a day gives -1, not 12 with a
    // stray 3.
    if (n < min || (pos_ < s_.size() && IsDigit(s_[pos_]))) return -1;
    return v;
  }
  // May return an empty string; callers reject that through their own checks.
  std::string Word() {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsAlpha(s_[pos_])) ++pos_;
    return util::AsciiLower(s_.substr(start, pos_ - start));
  }
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // NUL stands for the end of the text, which no letter or sign test matches.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t Pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }

private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<int64_t> ParseMailDate(std::string_view text) {
  auto bad = [] { return Fail(trace::Error("mail: header could not be parsed")); };
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CRLF pair goes; the blank that follows a fold stays as a separator. A lone CR or LF
    // is refused.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      return bad();
    } else {
      joined += text[i];
    }
  }
  // The cursor holds a view into `joined`, which must therefore outlive it.
  Reader r(joined);
  if (!r.SkipCFWS()) return bad();
  // The day name, when there is one, must end in a comma.
  if (IsAlpha(r.Peek())) {
    const std::string day = r.Word();
    if (day.size() != 3 || !r.SkipCFWS() || !r.Take(',') || !r.SkipCFWS()) return bad();
  }
  const int day = r.Number(1, 2);
  if (day < 0 || !r.SkipCFWS()) return bad();
  const std::string monthName = r.Word();
  unsigned month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (monthName == kMonths[i]) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0 || !r.SkipCFWS()) return bad();
  const size_t yearAt = r.Pos();
  int year = r.Number(2, 4);
  if (year < 0) return bad();
  // The count of digits, not the value, decides the century: "49" gives 2049, "50" gives 1950 and
  // "102" gives 2002, while "0049" stays year 49.
  const size_t yearDigits = r.Pos() - yearAt;
  if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
  if (yearDigits == 3) year += 1900;
  if (!r.SkipCFWS()) return bad();
  const int hour = r.Number(1, 2);
  if (hour < 0 || hour > 23 || !r.Take(':')) return bad();
  const int minute = r.Number(2, 2);
  if (minute < 0 || minute > 59) return bad();
  int second = 0;
  if (r.Take(':')) {
    second = r.Number(2, 2);
    if (second < 0 || second > 59) return bad();
  }
  if (!r.SkipCFWS()) return bad();
  int offset = 0;
  if (r.Peek() == '+' || r.Peek() == '-') {
    const bool west = r.Peek() == '-';
    r.Seek(r.Pos() + 1);
    const int hhmm = r.Number(4, 4);
    if (hhmm < 0 || hhmm / 100 > 23 || hhmm % 100 > 59) return bad();
    // For "-0630", 630 splits into 6 and 30, giving -(21600 + 1800) = -23400.
    offset = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (west ? -1 : 1);
  } else {
    const std::string zone = r.Word();
    if (zone.empty() || zone.size() > 5) return bad();
    for (const auto& z : kZones) {
      if (zone == z.name) offset = z.hours * 3600;
    }
  }
  if (!r.SkipCFWS() || !r.AtEnd()) return bad();

  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Catches what the digit count let through, such as day 0, 31 April or 29 February outside a
  // leap year.
  if (!ymd.ok()) return bad();
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time minus offset is UTC: 09:55:06 -0600 becomes 15:55:06.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace vesk::common::rawmessage
