#include "core/time.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qtime = quillora::time;
using namespace std::chrono;

namespace {

qtime::TimePoint at(std::int64_t secs, std::int64_t nanos = 0) {
  return qtime::TimePoint(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

constexpr std::int64_t kT = 1700000000;  // 2023-11-14 22:13:20 UTC

}  // namespace

TEST(Time, SqliteForm) {
  EXPECT_EQ(qtime::sqlite_utc(at(kT, 999'999'999)), "2023-11-14 22:13:20");
  EXPECT_EQ(qtime::parse_sqlite_utc("2023-11-14 22:13:20"), at(kT));
  for (auto bad : {"2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-02-29 00:00:00",
                   "2023-11-14 24:00:00", "2023-11-14 22:13", ""}) {
    EXPECT_FALSE(qtime::parse_sqlite_utc(bad).has_value()) << bad;
  }
  const auto now = qtime::parse_sqlite_utc(qtime::sqlite_utc_now());
  ASSERT_TRUE(now.has_value());
  EXPECT_LE(std::abs(qtime::unix_seconds(*now) - qtime::unix_millis_now() / 1000), 2);
}

TEST(Time, Rfc3339WritesTheFewestFractionDigitsAndNumericOffset) {
  struct Case {
    qtime::TimePoint tp;
    std::string_view utc;
  };
  const Case cases[] = {
      {at(kT), "2023-11-14T22:13:20+00:00"},
      {at(kT, 120'000'000), "2023-11-14T22:13:20.120+00:00"},
      {at(kT, 123'456'000), "2023-11-14T22:13:20.123456+00:00"},
      {at(kT, 1), "2023-11-14T22:13:20.000000001+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qtime::rfc3339_utc(c.tp), c.utc);
    EXPECT_EQ(qtime::parse_rfc3339(c.utc), c.tp) << c.utc;
  }
  EXPECT_EQ(qtime::rfc3339_at_offset(at(kT), 480), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(qtime::rfc3339_at_offset(at(kT), -330), "2023-11-14T16:43:20-05:30");
}

TEST(Time, Rfc3339ParsingAcceptsTheVariantsAndKeepsTheOffset) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> millis;  // since the epoch
    int offset = 0;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", kT * 1000},
      {"2023-11-14t22:13:20z", kT * 1000},
      {"2023-11-14 23:13:20.5+01:00", kT * 1000 + 500, 60},
      {"2023-11-14T16:43:20.0001234567-05:30", kT * 1000, -330},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-11-14T22:13:60Z", (kT + 40) * 1000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20Zx", std::nullopt},
      {"2023-11-14X22:13:20Z", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = qtime::parse_rfc3339_with_offset(c.text);
    ASSERT_EQ(parsed.has_value(), c.millis.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(duration_cast<milliseconds>(parsed->time.time_since_epoch()).count(), *c.millis)
        << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset) << c.text;
  }
}

TEST(Time, LocalForms) {
  quillora::testing::ScopedEnv zone("TZ", "CST-8");
  EXPECT_EQ(qtime::local_text(at(kT, 900'000'000)), "2023-11-15 06:13:20");
  EXPECT_EQ(qtime::file_stamp(at(kT)), "20231115-061320");
  EXPECT_EQ(qtime::rfc3339_local(at(kT, 5'000'000)), "2023-11-15T06:13:20.005+08:00");
  zone.set("TZ", "UTC0");
  EXPECT_EQ(qtime::rfc3339_local(at(kT)), "2023-11-14T22:13:20+00:00");
}
