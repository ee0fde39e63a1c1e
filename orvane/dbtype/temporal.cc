/*
 * Builds the text forms of the temporal values from the calendar fields of the held DateTime, and
 * the ISO-style text of a Duration. Each String calls Civil() once and appends the pieces through
 * shared helpers. The factories go through DateTime::FromWallClock, so the wall clock of the held
 * value reads the given time in the fixed or local zone.
 */
#include "orvane/dbtype/temporal.h"

#include "orvane/dbtype/text_internal.h"

namespace orvane::dbtype {

namespace {

using internal_text::AppendFraction;
using internal_text::AppendPadded;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

void AppendDate(std::string* out, const CivilTime& c) {
  AppendPadded(out, c.year, 4);
  out->push_back('-');
  AppendPadded(out, c.month, 2);
  out->push_back('-');
  AppendPadded(out, c.day, 2);
}

void AppendClock(std::string* out, const CivilTime& c) {
  AppendPadded(out, c.hour, 2);
  out->push_back(':');
  AppendPadded(out, c.minute, 2);
  out->push_back(':');
  AppendPadded(out, c.second, 2);
  AppendFraction(out, c.nanosecond);
}

// Zero prints "Z"; otherwise whole minutes only, e.g. -19800 s gives 330 minutes, printed
// "-05:30". The offset is widened before negating so the lowest int32 does not overflow.
void AppendOffset(std::string* out, int32_t offset) {
  if (offset == 0) {
    out->push_back('Z');
    return;
  }
  out->push_back(offset < 0 ? '-' : '+');
  int64_t minutes = (offset < 0 ? -int64_t{offset} : offset) / 60;
  AppendPadded(out, minutes / 60, 2);
  out->push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

// Seconds part of a duration: frac(n) is a point and n in nine digits, trailing zeros removed.
void AppendSeconds(std::string* out, int64_t seconds, int64_t nanos) {
  auto secs = [&](int64_t s, int64_t frac) {
    out->append(std::to_string(s));
    AppendFraction(out, frac);
    out->push_back('S');
  };
  auto negative_zero = [&](int64_t frac) {
    out->append("-0");
    AppendFraction(out, frac);
    out->push_back('S');
  };
  // Seconds and nanos may have opposite signs; this brings both to one sign before printing. A
  // negative value under one second needs "-0" written by hand, because to_string(0) has no sign.
  // Example: (5, -250000000) becomes secs(4, 750000000), giving "4.75S"; (-1, 500000000) gives
  // "-0.5S".
  if (nanos < 0) {
    if (seconds < 0) {
      secs(seconds, -nanos);
    } else if (seconds == 0) {
      negative_zero(-nanos);
    } else {
      secs(seconds - 1, nanos + kNanosPerSecond);
    }
  } else if (nanos > 0) {
    if (seconds < -1) {
      secs(seconds + 1, kNanosPerSecond - nanos);
    } else if (seconds == -1) {
      negative_zero(kNanosPerSecond - nanos);
    } else {
      secs(seconds, nanos);
    }
  } else if (seconds != 0) {
    secs(seconds, 0);
  }
}

}  // namespace

std::string Date::String() const {
  std::string out;
  AppendDate(&out, t_.Civil());
  return out;
}

Time Time::FromNanosOfDay(int64_t nanos, int32_t offset_seconds) {
  // A wall clock of 0 plus `nanos` makes the time of day read `nanos`; the instant is `nanos`
  // minus the offset.
  return Time(DateTime::FromWallClock(0, nanos, Zone::Fixed(offset_seconds)));
}

std::string Time::String() const {
  CivilTime c = t_.Civil();
  std::string out;
  AppendClock(&out, c);
  AppendOffset(&out, c.offset);
  return out;
}

LocalTime LocalTime::FromNanosOfDay(int64_t nanos) {
  return LocalTime(DateTime::FromWallClock(0, nanos, Zone::Local()));
}

std::string LocalTime::String() const {
  std::string out;
  AppendClock(&out, t_.Civil());
  return out;
}

LocalDateTime LocalDateTime::FromWallClock(int64_t seconds, int64_t nanos) {
  return LocalDateTime(DateTime::FromWallClock(seconds, nanos, Zone::Local()));
}

std::string LocalDateTime::String() const {
  CivilTime c = t_.Civil();
  std::string out;
  AppendDate(&out, c);
  out.push_back('T');
  AppendClock(&out, c);
  return out;
}

std::string Duration::String() const {
  if (Months == 0 && Days == 0 && Seconds == 0 && Nanos == 0) return "PT0S";
  std::string out = "P";
  if (Months != 0 || Days != 0) {
    // Division truncates toward zero, so -14 months gives -1 years and -2 months, printed
    // "P-1Y-2M".
    int64_t years = Months / 12;
    int64_t months = Months % 12;
    if (years != 0) out += std::to_string(years) + "Y";
    if (months != 0) out += std::to_string(months) + "M";
    if (Days != 0) out += std::to_string(Days) + "D";
  }
  // No T part when only months and days are set.
  if (Seconds == 0 && Nanos == 0) return out;
  out.push_back('T');
  // Whole seconds of Nanos are carried into the seconds. Example (60, -30000000000): carry -30, s
  // = -30, minutes 1, seconds -30.
  int64_t carry = Nanos / kNanosPerSecond;
  int64_t s = Seconds % 60 + carry;
  int64_t minutes = Seconds / 60 + s / 60;
  int64_t seconds = s % 60;
  int64_t nanos = Nanos % kNanosPerSecond;
  // Minutes and seconds of opposite sign borrow one minute: in the example above, minutes 1 and
  // seconds -30 become 0 and 30, printed "PT30S".
  if (minutes != 0 && seconds != 0 && (minutes < 0) != (seconds < 0)) {
    int64_t minutes_sign = minutes < 0 ? -1 : 1;
    minutes += seconds < 0 ? -1 : 1;
    seconds += 60 * minutes_sign;
  }
  int64_t hours = minutes / 60;
  minutes %= 60;
  if (hours != 0) out += std::to_string(hours) + "H";
  if (minutes != 0) out += std::to_string(minutes) + "M";
  AppendSeconds(&out, seconds, nanos);
  return out;
}

}  // namespace orvane::dbtype
