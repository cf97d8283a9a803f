/*
 * Converts between system_clock times and fixed text forms. Formatting splits a time into whole
 * seconds and nanoseconds, turns the seconds into a calendar std::tm in UTC or local time and
 * passes it to strftime; the RFC 3339 writers then add fraction and offset. Parsing runs the other
 * way: digits and expect move a shared position through the text, and from_fields checks the date
 * and builds the time. Text that does not fit the form comes back as nullopt.
 */
#include "core/time.h"

#include <fmt/core.h>

#include <ctime>

namespace quillora::time {
namespace {

using namespace std::chrono;

// Whole seconds (floor) and the non-negative nanoseconds within that second.
std::pair<std::time_t, std::int64_t> split(TimePoint tp) {
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need this borrow: -1 ns gives 0 and -1,
  // then -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), frac};
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buffer[64];
  // strftime returns the length without the terminator, or 0 when the buffer is too small, which
  // gives an empty string.
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Picks the largest unit that divides evenly and pads on the left: 120000000 gives .120, 250000
// gives .000250 and 1500 gives .000001500.
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string offset_text(int offset_minutes) {
  // The sign is taken before dividing, since -30 / 60 is 0 and would lose it; -30 gives -00:30.
  const char sign = offset_minutes < 0 ? '-' : '+';
  const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

std::string rfc3339_from_tm(const std::tm& tm, std::int64_t nanos, int offset_minutes) {
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + fraction_text(nanos) + offset_text(offset_minutes);
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, as it indexes the table; from_fields tests the month first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at text[pos].
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // pos moves only on success, so a failed read leaves it where it was.
  pos += n;
  return v;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

struct Fields {
  int year, month, day, hour, minute, second;
};

std::optional<TimePoint> from_fields(const Fields& f, std::int64_t nanos, int offset_minutes) {
  // timegm would turn February 30 into a March date without complaint, so impossible dates are
  // refused beforehand.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // timegm reads the fields as UTC whatever the local zone is. A second of 60 rolls over into the
  // next minute.
  const std::time_t t = timegm(&tm);
  // The fields are wall time at the offset, so the offset is subtracted: 12:00 at +120 minutes is
  // 10:00 UTC.
  const auto secs = static_cast<std::int64_t>(t) - std::int64_t{offset_minutes} * 60;
  return TimePoint(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

// A fraction of a second is dropped toward the earlier second.
std::string sqlite_utc(TimePoint tp) {
  return format_tm(utc_tm(split(tp).first), "%Y-%m-%d %H:%M:%S");
}

std::string sqlite_utc_now() { return sqlite_utc(system_clock::now()); }

std::optional<TimePoint> parse_sqlite_utc(std::string_view text) {
  std::size_t pos = 0;
  Fields f{};
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || !expect(text, pos, ' ')) return std::nullopt;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  // Text after the seconds, such as a fraction or a zone, is refused.
  if (!s || pos != text.size()) return std::nullopt;
  f = {*y, *mo, *d, *h, *mi, *s};
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return from_fields(f, 0, 0);
}

std::string local_text(TimePoint tp) {
  return format_tm(local_tm(split(tp).first), "%Y-%m-%d %H:%M:%S");
}

std::string file_stamp(TimePoint tp) {
  return format_tm(local_tm(split(tp).first), "%Y%m%d-%H%M%S");
}

std::string rfc3339_utc(TimePoint tp) {
  const auto [secs, nanos] = split(tp);
  return rfc3339_from_tm(utc_tm(secs), nanos, 0);
}

std::string rfc3339_local(TimePoint tp) {
  const auto [secs, nanos] = split(tp);
  const std::tm tm = local_tm(secs);
  // tm_gmtoff is in seconds east of UTC and belongs to this moment, so daylight saving time is
  // included.
  return rfc3339_from_tm(tm, nanos, static_cast<int>(tm.tm_gmtoff / 60));
}

std::string rfc3339_at_offset(TimePoint tp, int offset_minutes) {
  const auto [secs, nanos] = split(tp);
  // Shifting the seconds first makes the UTC breakdown show wall time at the offset.
  return rfc3339_from_tm(utc_tm(secs + std::time_t{offset_minutes} * 60), nanos, offset_minutes);
}

std::optional<Rfc3339> parse_rfc3339_with_offset(std::string_view text) {
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || pos >= text.size()) return std::nullopt;
  const char sep = text[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, so finer fractions are truncated and nanos
      // cannot overflow.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions up: .25 gives 25, then seven more zeros make 250000000 ns.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }

  if (pos >= text.size()) return std::nullopt;
  int offset = 0;
  const char z = text[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    ++pos;
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  auto tp = from_fields({*y, *mo, *d, *h, *mi, *s}, nanos, offset);
  if (!tp) return std::nullopt;
  return Rfc3339{*tp, offset};
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  auto parsed = parse_rfc3339_with_offset(text);
  if (!parsed) return std::nullopt;
  return parsed->time;
}

// Floors, so half a second before 1970 gives -1.
std::int64_t unix_seconds(TimePoint tp) { return split(tp).first; }

std::int64_t unix_millis_now() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillora::time
