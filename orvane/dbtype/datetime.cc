/*
 * Represents time zones and instants, with conversions to and from wall-clock time. A Zone is a
 * trivially copyable handle: a pointer to an interned ZoneName, which is never freed, plus a fixed
 * offset. Named zones carry tz rules, while UTC and fixed zones carry none and use the stored
 * offset. DateTime keeps floor-normalised Unix seconds, nanoseconds in 0..999999999, and its zone.
 * Civil fields and text are derived by adding Offset() and splitting the days with DaysFromCivil
 * and CivilFromDays.
 */
#include "orvane/dbtype/datetime.h"

#include <date/tz.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "libs/base/error.h"
#include "orvane/dbtype/text_internal.h"

namespace orvane::dbtype {

namespace internal_zone {
struct ZoneName {
  std::string name;
  const date::time_zone* rules;  // null for UTC and fixed zones
};
}  // namespace internal_zone

using internal_text::AppendFraction;
using internal_text::AppendPadded;
using internal_zone::ZoneName;

static_assert(std::is_trivially_copyable_v<Zone> && std::is_trivially_copyable_v<DateTime>);

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, so FloorDiv(-1, 1000000000) is -1 where plain division gives 0.
// The normalisations below depend on this.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

const ZoneName* UtcName() {
  static const ZoneName name{"UTC", nullptr};
  return &name;
}

const ZoneName* OffsetName() {
  static const ZoneName name{"Offset", nullptr};
  return &name;
}

// Names are interned for the life of the process: fixed-zone names come from code, named zones
// only after a successful lookup, so the registry stays small.
class Registry {
 public:
  // A name that is already present returns its first entry and keeps the first rules. Fixed names
  // carry no offset, so fixed zones that share a name share one entry and differ only in their own
  // offset. unique_ptr keeps each entry's address stable across inserts.
  const ZoneName* Intern(std::string_view name, const date::time_zone* rules) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& names = rules ? named_ : fixed_;
    auto it = names.find(name);
    if (it == names.end()) {
      it = names
               .emplace(std::string(name),
                        std::make_unique<ZoneName>(ZoneName{std::string(name), rules}))
               .first;
    }
    return it->second.get();
  }
  const ZoneName* FindNamed(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = named_.find(name);
    return it == named_.end() ? nullptr : it->second.get();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ZoneName>, std::less<>> fixed_;
  std::map<std::string, std::unique_ptr<ZoneName>, std::less<>> named_;
};

Registry& Names() {
  // Allocated and never deleted, so the ZoneName pointers held by Zones are never left dangling.
  static Registry* registry = new Registry();
  return *registry;
}

// The zone's rules, or null. Its data is loaded here, once, so that a zone file the library
// cannot read is refused now rather than failing a later lookup.
const date::time_zone* LocateZone(std::string_view name) {
  try {
    const date::time_zone* rules = date::locate_zone(name);
    rules->get_info(date::sys_seconds());
    return rules;
  } catch (const std::exception&) {
    return nullptr;
  }
}

const ZoneName* LocalName() {
  static const ZoneName* name = [] {
    const date::time_zone* rules = nullptr;
    try {
      rules = date::current_zone();
      rules->get_info(date::sys_seconds());
    } catch (const std::exception&) {
      rules = nullptr;
    }
    // If the system zone cannot be found or read, Local falls back to the UTC name.
    return rules ? Names().Intern("Local", rules) : UtcName();
  }();
  return name;
}

}  // namespace

Zone::Zone() : name_(UtcName()) {}

Zone Zone::Fixed(int32_t offset_seconds, std::string_view name) {
  if (name == "Offset") return Zone(OffsetName(), offset_seconds);
  // UTC at offset zero is the default zone. UTC with any other offset is interned as an ordinary
  // fixed name.
  if (name == "UTC" && offset_seconds == 0) return Zone();
  return Zone(Names().Intern(name, nullptr), offset_seconds);
}

base::Result<Zone> Zone::Named(std::string_view name) {
  // Empty and "UTC" both give the default zone. A name already found once skips the tz lookup.
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  if (const ZoneName* known = Names().FindNamed(name)) return Zone(known, 0);
  const date::time_zone* rules = LocateZone(name);
  if (rules == nullptr) return base::New("unknown time zone " + std::string(name));
  return Zone(Names().Intern(name, rules), 0);
}

Zone Zone::Local() { return Zone(LocalName(), 0); }

const std::string& Zone::name() const { return name_->name; }
bool Zone::is_fixed() const { return name_->rules == nullptr; }
const date::time_zone* Zone::rules() const { return name_->rules; }

Zone::Info Zone::Lookup(int64_t unix_seconds) const {
  // Fixed zones report their name as the abbreviation, together with their stored offset.
  if (name_->rules == nullptr) return Info{offset_, name_->name};
  date::sys_info info =
      name_->rules->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
  return Info{static_cast<int32_t>(info.offset.count()), std::move(info.abbrev)};
}

int32_t Zone::OffsetAt(int64_t unix_seconds) const {
  if (name_->rules == nullptr) return offset_;
  return static_cast<int32_t>(
      name_->rules->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds))).offset.count());
}

// Carries whole seconds out of nanos, so nanos -1 becomes seconds -1 and nanos 999999999.
DateTime::DateTime(int64_t unix_seconds, int64_t nanos, Zone zone)
    : seconds_(unix_seconds + FloorDiv(nanos, kNanosPerSecond)),
      nanos_(static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond)),
      zone_(zone) {}

DateTime::DateTime(std::chrono::sys_time<std::chrono::nanoseconds> t, Zone zone)
    : DateTime(0, t.time_since_epoch().count(), zone) {}

DateTime DateTime::FromWallClock(int64_t wall_seconds, int64_t nanos, Zone zone) {
  wall_seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  const date::time_zone* rules = zone.rules();
  // A fixed zone's offset does not depend on the instant, so OffsetAt(0) gives it. For example,
  // wall 3600 in a +3600 zone is Unix 0.
  if (rules == nullptr) return DateTime(wall_seconds - zone.OffsetAt(0), nanos, zone);
  date::local_info info = rules->get_info(date::local_seconds(std::chrono::seconds(wall_seconds)));
  // For a unique time `first` is the only offset; for a skipped or repeated one it is the offset
  // in force before the change.
  return DateTime(wall_seconds - info.first.offset.count(), nanos, zone);
}

DateTime DateTime::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                             int64_t nanos, Zone zone) {
  // Out-of-range months roll into the year: month 13 becomes January of the next year and month 0
  // December of the previous one. Days, hours, minutes and seconds past their range simply add on.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + day - 1;
  int64_t wall = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return FromWallClock(wall, nanos, zone);
}

DateTime DateTime::Now() {
  return DateTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

int64_t DateTime::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Saturates instead of overflowing. Both bounds stay one second inside the limits, so adding
  // nanos_ cannot overflow.
  if (seconds_ > kMax / kNanosPerSecond - 1) return kMax;
  if (seconds_ < kMin / kNanosPerSecond + 1) return kMin;
  return seconds_ * kNanosPerSecond + nanos_;
}

int64_t DateTime::WallClockDays() const { return FloorDiv(WallClockSeconds(), 86400); }

int64_t DateTime::WallClockNanosOfDay() const {
  int64_t wall = WallClockSeconds();
  return (wall - FloorDiv(wall, 86400) * 86400) * kNanosPerSecond + nanos_;
}

CivilTime DateTime::Civil() const {
  CivilTime c;
  c.offset = Offset();
  int64_t wall = seconds_ + c.offset;
  int64_t days = FloorDiv(wall, 86400);
  // FloorDiv keeps the second of the day in 0..86399 even before 1970, so hour, minute and second
  // stay in range.
  int64_t sod = wall - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nanos_;
  return c;
}

std::string DateTime::String() const {
  CivilTime c = Civil();
  std::string out;
  AppendPadded(&out, c.year, 4);
  out.push_back('-');
  AppendPadded(&out, c.month, 2);
  out.push_back('-');
  AppendPadded(&out, c.day, 2);
  out.push_back(' ');
  AppendPadded(&out, c.hour, 2);
  out.push_back(':');
  AppendPadded(&out, c.minute, 2);
  out.push_back(':');
  AppendPadded(&out, c.second, 2);
  AppendFraction(&out, c.nanosecond);
  out.push_back(' ');
  // Offset seconds are dropped, so -5400 prints as -0130.
  int32_t off = c.offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  AppendPadded(&out, off / 3600, 2);
  AppendPadded(&out, off / 60 % 60, 2);
  out.push_back(' ');
  out += zone_.Lookup(seconds_).abbreviation;
  return out;
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years start in March, so January and February count toward the previous year and the leap day
  // falls last. Trace of 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 = 0, so day 0 is 1970-01-01.
  year -= month <= 2;
  // Era division floors for negative years: year -1 gives (-1-399)/400 = -1.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Inverse of DaysFromCivil: it shifts day 0 to the March-based epoch, then recovers the era,
  // year of era and day of year. 146097 is the number of days in a 400-year cycle.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, so mp 10 and 11 are January and February and belong to the next
  // year.
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

}  // namespace orvane::dbtype
