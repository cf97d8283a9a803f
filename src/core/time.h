// Clock texts: SQLite's UTC form, local display forms and RFC 3339.
//
// Times are std::chrono::system_clock::time_point (nanoseconds on Linux).
// Formatting goes through gmtime_r/localtime_r/strftime; parsing refuses text
// that is not exactly the form named (trailing characters, impossible dates).
// RFC 3339 output is date, "T", time, a fraction only when it is non-zero
// (3, 6 or 9 digits, the fewest that show it exactly) and the offset as
// sign, hours, ":" and minutes; a zero offset is written "+00:00", never "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::time {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite's datetime('now') writes it.
std::string sqlite_utc_now();
std::string sqlite_utc(TimePoint tp);
std::optional<TimePoint> parse_sqlite_utc(std::string_view text);

// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_text(TimePoint tp);
// "%Y%m%d-%H%M%S" in local time, for file names.
std::string file_stamp(TimePoint tp);

std::string rfc3339_utc(TimePoint tp);
std::string rfc3339_local(TimePoint tp);
// Written at a given offset east of UTC, in minutes.
std::string rfc3339_at_offset(TimePoint tp, int offset_minutes);

// A parsed RFC 3339 date-time together with the offset it was written with.
struct Rfc3339 {
  TimePoint time;
  int offset_minutes = 0;
};

// Accepts date "T"/"t"/" " time, an optional fraction of one or more digits,
// then "Z"/"z" or a numeric offset "+HH:MM"/"-HH:MM" under 24 hours. The date
// must exist; seconds run to 60.
std::optional<Rfc3339> parse_rfc3339_with_offset(std::string_view text);
std::optional<TimePoint> parse_rfc3339(std::string_view text);

std::int64_t unix_seconds(TimePoint tp);
std::int64_t unix_millis_now();

}  // namespace quillora::time
