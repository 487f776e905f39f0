// Points in time as the stored documents write them: nanosecond precision, a UTC offset kept for
// writing, and a zero time ("0001-01-01T00:00:00Z") that stands for "never set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::timeutil {

class Time {
public:
  // The zero time, midnight UTC of 1 January of the year 1.
  Time() = default;

  static Time Now();  // the current time in the local zone
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int32_t offsetSeconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp, int32_t offsetSeconds = 0);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int64_t UnixNano() const { return seconds_ * 1'000'000'000 + nanos_; }
  int32_t Nanosecond() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time UTC() const { return FromUnix(seconds_, nanos_, 0); }
  Time In(int32_t offsetSeconds) const { return FromUnix(seconds_, nanos_, offsetSeconds); }
  Time Add(std::chrono::nanoseconds d) const;

  // RFC 3339 with the zone offset ("Z" for UTC) and the fraction to nanoseconds, trailing zeros
  // dropped and no fraction for a whole second: "2026-12-17T02:42:13.5+01:00".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 text with or without a fraction; the offset given is kept for writing.
  static Result<Time> ParseRFC3339(std::string_view text);

  // The same instant, whatever the offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

private:
  int64_t seconds_ = kZeroUnixSeconds;  // since the Unix epoch
  int32_t nanos_ = 0;                   // within the second, 0..999999999
  int32_t offset_ = 0;                  // zone offset east of UTC, for writing only
};

// The local zone's offset from UTC at the given Unix time, in seconds.
int32_t LocalOffsetAt(int64_t unixSeconds);

// The same local time of day `days` calendar days after `t` in the local zone, whatever daylight
// saving changes lie between; the result carries the local offset. A local time that the target
// day skips (clocks moved forward) is read with the offset before the change, one the target day
// has twice (clocks moved back) as the later of the two, as PostgreSQL adds days to a timestamptz.
Time AddLocalDays(const Time& t, int days);

// A span of time as the system's reports write it: hours, minutes and seconds with the unit
// letters, starting at the largest unit that is not zero and with the seconds' fraction to nine
// places without trailing zeros ("1h2m3.5s", "4m0s", "1h0m0s"); a span under one second in "ms",
// "µs" or "ns" with a fraction ("250ms", "1.5µs"); zero as "0s"; a negative span with a leading
// "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vesk::common::timeutil
