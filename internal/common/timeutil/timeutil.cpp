#include "internal/common/timeutil/timeutil.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace vesk::common::timeutil {

namespace {

using namespace std::chrono;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int32_t LocalOffsetAt(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time AddLocalDays(const Time& t, int days) {
  // The wall-clock reading of the target day, counted as if it were UTC.
  const int64_t wall = t.Unix() + LocalOffsetAt(t.Unix()) + int64_t{days} * 86400;
  // Offsets a day either side of it lie on both sides of any change near that reading.
  const int32_t before = LocalOffsetAt(wall - 86400);
  const int32_t after = LocalOffsetAt(wall + 86400);
  // The offset after a change when the reading exists with it (once after the change, or the
  // later of two readings when clocks went back); else the offset before the change (a reading
  // only before it, or one that clocks moved forward over).
  const int64_t at = LocalOffsetAt(wall - after) == after ? wall - after : wall - before;
  return Time::FromUnix(at, t.Nanosecond(), LocalOffsetAt(at));
}

Time Time::FromUnix(int64_t seconds, int64_t nanos, int32_t offsetSeconds) {
  Time t;
  seconds += FloorDiv(nanos, 1'000'000'000);
  nanos -= FloorDiv(nanos, 1'000'000'000) * 1'000'000'000;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSystem(system_clock::time_point tp, int32_t offsetSeconds) {
  const int64_t ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns, offsetSeconds);
}

Time Time::Now() {
  const Time t = FromSystem(system_clock::now());
  return t.In(LocalOffsetAt(t.Unix()));
}

system_clock::time_point Time::ToSystem() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds{seconds_} + nanoseconds{nanos_}));
}

Time Time::Add(nanoseconds d) const { return FromUnix(seconds_, nanos_ + d.count(), offset_); }

std::string Time::FormatRFC3339Nano() const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    const int32_t abs = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  const Error bad = NewError(fmt::format("parsing time \"{}\": not RFC 3339", s));
  int y, mo, d, h, mi, se;
  if (!ParseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, h) || s[13] != ':' || !ParseDigits(s, 14, 2, mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, se)) {
    return Fail(bad);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return Fail(bad);
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(bad);
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(bad);
  }
  if (pos != s.size()) return Fail(bad);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return Fail(bad);
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  return FromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, nanos, offset);
}

}  // namespace vesk::common::timeutil

namespace vesk::common::timeutil {

namespace {

// Puts the `digits` lowest decimal places of `v` in front of `out` as a fraction (".5"), without
// trailing zeros and without the point when they are all zero; returns `v` without them.
uint64_t PrependFraction(std::string& out, uint64_t v, int digits) {
  std::string frac;
  bool nonZero = false;
  for (int i = 0; i < digits; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    nonZero = nonZero || digit != '0';
    if (nonZero) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (nonZero) out.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // The magnitude as unsigned, so that the most negative span has one too.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    const auto [unit, digits] = u < 1'000        ? std::pair{"ns", 0}
                                : u < 1'000'000 ? std::pair{"\xC2\xB5s", 3}  // U+00B5, the micro sign
                                                : std::pair{"ms", 6};
    out = unit;
    u = PrependFraction(out, u, digits);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

}  // namespace vesk::common::timeutil
