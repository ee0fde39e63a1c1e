// Zone and DateTime: the point in time that every temporal database value holds.
//
// A DateTime is an instant (seconds since the Unix epoch and a nanosecond of the second) shown in
// a Zone. A Zone is one of
//   - UTC (the default; name and abbreviation "UTC");
//   - a fixed offset with a name that is also its abbreviation (the decoder's fixed zones are all
//     named "Offset", and the encoder sends a date-time in a zone so named in the offset forms);
//   - a named zone with rules from the system time-zone database (date/tz); it keeps the name it
//     was asked for, so "UTC" stays "UTC" and a link is not replaced by its target;
//   - the process's local zone (name "Local").
// Both are small and trivially copyable: a Zone is a pointer to an interned name record and an
// offset (16 bytes), a DateTime 32 bytes. Names are interned once per distinct name (bounded by
// the time-zone database and by the names code passes to Fixed), so copying never allocates.
//
// Equality is exact: the same instant in the same zone (same name and rules, same fixed offset).
//
// Thread safety: values are immutable; all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace date {
class time_zone;
}  // namespace date

namespace orvane::dbtype {

namespace internal_zone {
struct ZoneName;  // interned: the name, the rules (or none for a fixed zone)
}  // namespace internal_zone

class Zone {
 public:
  // UTC.
  Zone();

  static Zone UTC() { return Zone(); }
  // A fixed offset in seconds east of UTC; `name` is its name and abbreviation.
  static Zone Fixed(int32_t offset_seconds, std::string_view name = "Offset");
  // The zone of that name from the time-zone database. "" and "UTC" give UTC, "Local" the local
  // zone. Fails with "unknown time zone NAME" when the database does not hold it.
  static base::Result<Zone> Named(std::string_view name);
  // The process's local zone (UTC when the system names none).
  static Zone Local();

  // The zone's name: the fixed zone's name, the name looked up, "UTC" or "Local".
  const std::string& name() const;
  // True for UTC and for fixed offsets (no rules).
  bool is_fixed() const;
  // The rules of a named zone; null for a fixed zone.
  const date::time_zone* rules() const;

  // The offset in seconds east of UTC and the abbreviation in force at an instant.
  struct Info {
    int32_t offset = 0;
    std::string abbreviation;
  };
  Info Lookup(int64_t unix_seconds) const;
  int32_t OffsetAt(int64_t unix_seconds) const;

  friend bool operator==(const Zone& a, const Zone& b) {
    return a.name_ == b.name_ && a.offset_ == b.offset_;
  }

 private:
  Zone(const internal_zone::ZoneName* name, int32_t offset) : name_(name), offset_(offset) {}

  const internal_zone::ZoneName* name_;
  int32_t offset_ = 0;  // fixed zones only
};

// Calendar date and clock time of an instant in a zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int32_t offset = 0;  // seconds east of UTC in force
};

class DateTime {
 public:
  // The Unix epoch in UTC.
  DateTime() = default;
  // The instant `unix_seconds` + `nanos` (any value; carried into the seconds) shown in `zone`.
  DateTime(int64_t unix_seconds, int64_t nanos, Zone zone = Zone());
  DateTime(std::chrono::sys_time<std::chrono::nanoseconds> t, Zone zone = Zone());

  // The instant whose wall clock in `zone` reads `wall_seconds` + `nanos` (seconds of that wall
  // clock since 1970-01-01T00:00:00). A wall time that a named zone skips or repeats is placed with
  // the offset in force before the change.
  static DateTime FromWallClock(int64_t wall_seconds, int64_t nanos, Zone zone);
  // The instant of a calendar date and clock time in `zone` (fields may be out of range and are
  // normalised as by adding them up).
  static DateTime FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                            int64_t nanos, Zone zone);
  // The current time in UTC.
  static DateTime Now();

  int64_t unix_seconds() const { return seconds_; }
  int32_t nanosecond() const { return nanos_; }  // 0..999999999
  const Zone& zone() const { return zone_; }
  // Nanoseconds since the epoch (saturates outside about the years 1678 to 2262).
  int64_t UnixNanos() const;

  // The same instant shown in another zone.
  DateTime In(Zone zone) const { return DateTime(seconds_, nanos_, zone); }
  // Offset in force, wall-clock seconds since 1970-01-01T00:00:00 in the own zone, calendar fields.
  int32_t Offset() const { return zone_.OffsetAt(seconds_); }
  int64_t WallClockSeconds() const { return seconds_ + Offset(); }
  CivilTime Civil() const;
  // Days since 1970-01-01 of the wall-clock date, and nanoseconds since that midnight.
  int64_t WallClockDays() const;
  int64_t WallClockNanosOfDay() const;

  // "2006-01-02 15:04:05.999999999 -0700 MST" (fraction only when not zero, trailing zeros cut).
  std::string String() const;

  // Instant order, ignoring the zone.
  bool Before(const DateTime& o) const {
    return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && nanos_ < o.nanos_);
  }
  bool SameInstant(const DateTime& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.SameInstant(b) && a.zone_ == b.zone_;
  }

 private:
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
  Zone zone_;
};

// Calendar helpers on the proleptic Gregorian calendar, valid for every int64 day count in range.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

}  // namespace orvane::dbtype
