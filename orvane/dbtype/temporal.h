// The temporal database values: Date, Time, LocalTime, LocalDateTime and Duration.
//
// Date, Time, LocalTime and LocalDateTime each hold one point in time (a DateTime) and differ in
// which of its parts carry meaning and in their text forms:
//   Date           the calendar date in the held zone (decoded values sit at midnight UTC)
//   Time           the time of day and the zone offset (decoded values use a fixed zone "Offset")
//   LocalTime      the time of day (decoded values sit in the process's local zone)
//   LocalDateTime  the calendar date and time of day (decoded values sit in the local zone)
// Date-times with an offset or a named zone are plain DateTime values, not types of this file.
//
// The accessor the four types offer for the held point in time is GetTime(): a member function
// cannot share its class's name in C++.
//
// Duration keeps months, days, seconds and nanoseconds apart, never normalised against each other.
//
// Thread safety: values are immutable; any function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/dbtype/datetime.h"

namespace orvane::dbtype {

class Date {
 public:
  Date() = default;
  explicit Date(DateTime t) : t_(t) {}
  // Midnight UTC of the day `days` after 1970-01-01.
  static Date FromEpochDays(int64_t days) { return Date(DateTime(days * 86400, 0)); }

  const DateTime& GetTime() const { return t_; }
  // "2024-03-07": the year in at least four digits.
  std::string String() const;
  friend bool operator==(const Date& a, const Date& b) { return a.t_ == b.t_; }

 private:
  DateTime t_;
};

class Time {
 public:
  Time() = default;
  explicit Time(DateTime t) : t_(t) {}
  // That time of day on 1970-01-01 in a fixed zone "Offset" of `offset_seconds`.
  static Time FromNanosOfDay(int64_t nanos, int32_t offset_seconds);

  const DateTime& GetTime() const { return t_; }
  // "12:05:09.5+01:00", or "...Z" at offset zero.
  std::string String() const;
  friend bool operator==(const Time& a, const Time& b) { return a.t_ == b.t_; }

 private:
  DateTime t_;
};

class LocalTime {
 public:
  LocalTime() = default;
  explicit LocalTime(DateTime t) : t_(t) {}
  // That time of day on 1970-01-01 in the process's local zone.
  static LocalTime FromNanosOfDay(int64_t nanos);

  const DateTime& GetTime() const { return t_; }
  // "12:05:09", "12:05:09.000000001".
  std::string String() const;
  friend bool operator==(const LocalTime& a, const LocalTime& b) { return a.t_ == b.t_; }

 private:
  DateTime t_;
};

class LocalDateTime {
 public:
  LocalDateTime() = default;
  explicit LocalDateTime(DateTime t) : t_(t) {}
  // The date and clock time that `seconds` + `nanos` give read as UTC, placed in the local zone.
  static LocalDateTime FromWallClock(int64_t seconds, int64_t nanos);

  const DateTime& GetTime() const { return t_; }
  // "2024-03-07T12:05:09.25".
  std::string String() const;
  friend bool operator==(const LocalDateTime& a, const LocalDateTime& b) { return a.t_ == b.t_; }

 private:
  DateTime t_;
};

struct Duration {
  int64_t Months = 0;
  int64_t Days = 0;
  int64_t Seconds = 0;
  int64_t Nanos = 0;

  // ISO 8601 style: "P1Y2M3D", "PT1M29.999999999S", "PT0S".
  std::string String() const;
  // True exactly when all four fields are equal.
  bool Equal(const Duration& other) const { return *this == other; }
  friend bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace orvane::dbtype
