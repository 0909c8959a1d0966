// Dates and times: julian days against Python's calendar, OS time and
// timestamps, time zones and the bias, two-digit years, fixed-form texts,
// the locale's date and time formats and its month and day names.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "kelp_test_locale.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_date.h"
#include "kos_services.h"

// Timestamps compare and print in the global namespace, where lookup finds
// them for DskTimeStamp.
static bool operator==(const DskTimeStamp& a, const DskTimeStamp& b) {
    return a.date == b.date && a.time == b.time;
}
static bool operator<=(const DskTimeStamp& a, const DskTimeStamp& b) {
    return a.date < b.date || (a.date == b.date && a.time <= b.time);
}
static std::ostream& operator<<(std::ostream& out, const DskTimeStamp& s) {
    return out << "(" << s.date << ", " << s.time << ")";
}

namespace {

// Sets TZ for the scope (and tzset), restoring the previous zone after it.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        if (old) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (hadZone_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    bool hadZone_ = false;
    std::string previous_;
};

// Makes a C-library locale the calling thread's locale for the scope.
class ThreadLocale {
public:
    explicit ThreadLocale(const char* name) {
        locale_ = newlocale(LC_ALL_MASK, name, locale_t(0));
        if (locale_) previous_ = uselocale(locale_);
    }
    ~ThreadLocale() {
        if (!locale_) return;
        uselocale(previous_);
        freelocale(locale_);
    }
    bool valid() const { return locale_ != locale_t(0); }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
    locale_t locale_ = locale_t(0);
    locale_t previous_ = locale_t(0);
};

// What the process log holds past offset (the whole log for 0).
std::string processLog(size_t offset = 0) {
    const std::string log = kelptest::processLogText();
    return offset < log.size() ? log.substr(offset) : std::string();
}

bool provideGermanLocale() {
    return kelptest::provideLocale("de_DE.UTF-8");
}

std::string findInPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

constexpr uint32_t Invalid = 0xFFFFFFFFu;
constexpr uint64_t Os2000 = 125911584000000000ull; // 2000-01-01 00:00 as OS time

// ---------------------------------------------------------------------------
// Julian days and the Gregorian calendar

struct CalendarDay {
    uint32_t julian;
    int year, month, day;
    int isoWeekDay; // 1 Monday .. 7 Sunday
};

// Made once with python3 (datetime): the julian day is
// date.toordinal() + 1721425 and the week day date.isoweekday(), for fixed
// dates around calendar edges and 20 dates drawn with random.Random(1105)
// from ordinals 1 to date(9999, 12, 31).toordinal().
constexpr CalendarDay PythonDays[] = {
    {1721426, 1, 1, 1, 1},      {2299150, 1582, 10, 4, 1},  {2299161, 1582, 10, 15, 5},
    {2305813, 1600, 12, 31, 7}, {2305814, 1601, 1, 1, 1},   {2415020, 1899, 12, 31, 7},
    {2415079, 1900, 2, 28, 3},  {2415080, 1900, 3, 1, 4},   {2440588, 1970, 1, 1, 4},
    {2451544, 1999, 12, 31, 5}, {2451545, 2000, 1, 1, 6},   {2451603, 2000, 2, 28, 1},
    {2451604, 2000, 2, 29, 2},  {2451605, 2000, 3, 1, 3},   {2453080, 2004, 3, 15, 1},
    {2465443, 2038, 1, 19, 2},  {2488128, 2100, 2, 28, 7},  {2488129, 2100, 3, 1, 1},
    {2597701, 2400, 2, 29, 2},  {5373484, 9999, 12, 31, 5}, {4926436, 8776, 1, 9, 5},
    {1813620, 253, 6, 3, 5},    {2089072, 1007, 8, 2, 7},   {2877672, 3166, 9, 12, 1},
    {3939815, 6074, 9, 29, 6},  {2225647, 1381, 7, 6, 5},   {1742343, 58, 4, 9, 2},
    {2364795, 1762, 6, 27, 7},  {4456858, 7490, 5, 12, 1},  {2647443, 2536, 5, 8, 2},
    {4497924, 7602, 10, 18, 5}, {4583154, 7836, 2, 24, 3},  {3836376, 5791, 7, 16, 6},
    {3346177, 4449, 6, 2, 3},   {5334178, 9892, 5, 19, 4},  {4443038, 7452, 7, 10, 6},
    {3536255, 4969, 11, 1, 3},  {4869611, 8620, 6, 10, 6},  {4819061, 8482, 1, 14, 3},
    {3383483, 4551, 7, 24, 6},
};

void expectDay(const CalendarDay& c) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(c.julian, julianDay(c.day, c.month, c.year));
    int day = 0, month = 0, year = 0;
    julianToGregorian(c.julian, day, month, year);
    EXPECT_EQ(c.day, day);
    EXPECT_EQ(c.month, month);
    EXPECT_EQ(c.year, year);
    int weekDay, hours, minutes, seconds, ms;
    kosDateTimeToGregorian(DskTimeStamp{c.julian, 0}, day, month, year, weekDay, hours, minutes,
                           seconds, ms);
    EXPECT_EQ(c.isoWeekDay, weekDay);
}

TEST(JulianDay, AgreesWithPythonTable) {
    for (const CalendarDay& c : PythonDays)
        expectDay(c);
}

TEST(JulianDay, AgreesWithPythonOnRandomDates) {
    std::string python = findInPath("python3");
    ASSERT_FALSE(python.empty()) << "python3 is needed";
    kelptest::TempDir dir;
    const char* script = "import datetime, random, sys\n"
                         "r = random.Random(int(sys.argv[1]))\n"
                         "top = datetime.date(9999, 12, 31).toordinal()\n"
                         "for _ in range(int(sys.argv[2])):\n"
                         "    d = datetime.date.fromordinal(r.randint(1, top))\n"
                         "    print(d.toordinal() + 1721425, d.year, d.month, d.day,"
                         " d.isoweekday())\n";
    std::string out = dir.file("days.txt");
    kelptest::Child child =
        kelptest::Child::spawn({python, "-c", script, "20240229", "3000"}, {}, out);
    ASSERT_TRUE(child.wait());
    ASSERT_EQ(0, child.status());
    std::istringstream lines(kelptest::readFile(out));
    CalendarDay c;
    int count = 0;
    while (lines >> c.julian >> c.year >> c.month >> c.day >> c.isoWeekDay) {
        expectDay(c);
        if (HasFailure()) break;
        ++count;
    }
    EXPECT_EQ(3000, count);
}

TEST(JulianDay, RangeEdgesAndInvalidDays) {
    struct Case {
        int day, month, year;
        uint32_t julian;
    } cases[] = {
        {24, 11, -4713, 0},           // day 0 of the count
        {31, 12, 1465072, 536827985}, // the last valid day
        {23, 11, -4713, Invalid},     // before day 0
        {1, 1, -4713, Invalid},       // in range by year, still before day 0
        {31, 12, -4714, Invalid},     // year below the range
        {1, 1, 1465073, Invalid},     // year above the range
        {29, 2, 1900, Invalid},       // not a leap year
        {29, 2, 2000, 2451604},       // a leap year by 400
        {0, 1, 2000, Invalid},        // day 0
        {32, 1, 2000, Invalid},       //
        {31, 4, 2000, Invalid},       // 30-day month
        {1, 0, 2000, Invalid},        // month 0
        {1, 13, 2000, Invalid},       // month 13
        {-1, 1, 2000, Invalid},       //
        {1, 1, 0, 1721060},           // astronomical year 0 (1 BC)
        {1, 3, -4, 1719659},          // a leap year before year 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.julian, julianDay(c.day, c.month, c.year))
            << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(julianDay(28, 2, 2000) + 1, julianDay(29, 2, 2000));
    EXPECT_EQ(julianDay(29, 2, 2000) + 1, julianDay(1, 3, 2000));
}

TEST(JulianDay, RoundTripsOverTheWholeRange) {
    // Both directions agree on every step through the valid range; the
    // step is prime so that every month, leap day and century is visited.
    for (uint64_t j = 0; j <= 536827985; j += 9973) {
        int day, month, year;
        julianToGregorian(uint32_t(j), day, month, year);
        ASSERT_EQ(uint32_t(j), julianDay(day, month, year)) << j;
    }
    int day, month, year;
    julianToGregorian(0, day, month, year);
    EXPECT_EQ(24, day);
    EXPECT_EQ(11, month);
    EXPECT_EQ(-4713, year);
    julianToGregorian(536827985, day, month, year);
    EXPECT_EQ(31, day);
    EXPECT_EQ(12, month);
    EXPECT_EQ(1465072, year);
    // Beyond the range the conversion still gives a date, never month 0.
    julianToGregorian(Invalid, day, month, year);
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_GT(year, 1465072);
}

TEST(JulianDay, LeapYearsAndMonthLengths) {
    struct Case {
        int year;
        bool leap;
    } years[] = {{1900, false}, {2000, true}, {2004, true}, {2100, false}, {2400, true},
                 {2023, false}, {0, true},    {-4, true},   {-100, false}, {-400, true}};
    for (const Case& c : years)
        EXPECT_EQ(c.leap, isLeapYear(c.year)) << c.year;

    struct Month {
        int month, year, length;
    } months[] = {{1, 2001, 31},  {2, 2001, 28},  {2, 2004, 29},  {3, 2001, 31}, {4, 2001, 30},
                  {5, 2001, 31},  {6, 2001, 30},  {7, 2001, 31},  {8, 2001, 31}, {9, 2001, 30},
                  {10, 2001, 31}, {11, 2001, 30}, {12, 2001, 31}, {2, 1900, 28}, {2, 2000, 29}};
    for (const Month& m : months) {
        EXPECT_TRUE(dayWithinMonth(m.length, m.month, m.year)) << m.month << "/" << m.year;
        EXPECT_FALSE(dayWithinMonth(m.length + 1, m.month, m.year)) << m.month << "/" << m.year;
    }
    EXPECT_FALSE(dayWithinMonth(0, 1, 2001));
    EXPECT_FALSE(dayWithinMonth(1, 0, 2001));
    EXPECT_FALSE(dayWithinMonth(1, 13, 2001));
}

TEST(JulianDay, DayAndTimeTogether) {
    struct Case {
        int hours, minutes, seconds, ms;
        uint32_t time;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {12, 34, 56, 789, 45296789},
        {23, 59, 59, 999, 86399999},
        {24, 0, 0, 0, Invalid}, // a whole day
        {0, 0, 0, 86400000, Invalid},
        {0, 90, 0, 0, 5400000}, // parts are only summed
        {0, 0, 0, -1, Invalid}, // negative
        {-1, 0, 0, 3600000, 0}, // sums to 0: accepted
    };
    for (const Case& c : cases) {
        DskTimeStamp stamp = julianDayTime(1, 1, 2000, c.hours, c.minutes, c.seconds, c.ms);
        EXPECT_EQ(2451545u, stamp.date);
        EXPECT_EQ(c.time, stamp.time)
            << c.hours << ":" << c.minutes << ":" << c.seconds << "." << c.ms;
    }
    DskTimeStamp bad = julianDayTime(29, 2, 1900, 1, 0, 0, 0);
    EXPECT_EQ(Invalid, bad.date);
    EXPECT_EQ(3600000u, bad.time);
}

TEST(JulianDay, TimestampParts) {
    int day, month, year, weekDay, hours, minutes, seconds, ms;
    kosDateTimeToGregorian(julianDayTime(1, 1, 2000, 12, 34, 56, 789), day, month, year, weekDay,
                           hours, minutes, seconds, ms);
    EXPECT_EQ(1, day);
    EXPECT_EQ(1, month);
    EXPECT_EQ(2000, year);
    EXPECT_EQ(6, weekDay); // a Saturday
    EXPECT_EQ(12, hours);
    EXPECT_EQ(34, minutes);
    EXPECT_EQ(56, seconds);
    EXPECT_EQ(789, ms);
    // Week days run Monday 1 to Sunday 7 across a week's end.
    for (uint32_t j = 2451545, expected = 6; j < 2451545 + 9; ++j, expected = expected % 7 + 1) {
        kosDateTimeToGregorian(DskTimeStamp{j, 0}, day, month, year, weekDay, hours, minutes,
                               seconds, ms);
        EXPECT_EQ(int(expected), weekDay) << j;
    }
}

// ---------------------------------------------------------------------------
// OS time and timestamps

TEST(OsTime, ConvertsToAndFromTimestamps) {
    struct Case {
        uint64_t time;
        DskTimeStamp stamp;
    } cases[] = {
        {0, {2305814, 0}},
        {Os2000, {2451545, 0}},
        {Os2000 + 45296789ull * 10000, {2451545, 45296789}},
        {Os2000 - 10000, {2451544, 86399999}},
        {KOS_TIME_UNIX_EPOCH, {2440588, 0}},
    };
    for (const Case& c : cases) {
        DskTimeStamp stamp{};
        kosKosToKelpTime(c.time, &stamp);
        EXPECT_EQ(c.stamp, stamp) << c.time;
        uint64_t back = 1;
        EXPECT_EQ(0, kosKelpToKosTime(c.stamp, back));
        EXPECT_EQ(c.time, back);
    }
    // Below a millisecond is dropped.
    DskTimeStamp stamp{};
    kosKosToKelpTime(Os2000 + 9999, &stamp);
    EXPECT_EQ((DskTimeStamp{2451545, 0}), stamp);
    // The largest OS time is still a timestamp.
    kosKosToKelpTime(UINT64_MAX, &stamp);
    EXPECT_EQ(23656212u, stamp.date);
    uint64_t back = 0;
    EXPECT_EQ(0, kosKelpToKosTime(stamp, back));
    EXPECT_EQ(UINT64_MAX - UINT64_MAX % 10000, back);
}

TEST(OsTime, RefusesTimestampsOutsideOsTime) {
    DskTimeStamp refused[] = {
        {Invalid, 0},         // invalid date
        {2451545, Invalid},   // invalid time
        {2305813, 86399999},  // before 1601
        {0, 0},               // no date
        {23656213, 0},        // past the largest OS time
        {23656212, 86399999}, //
    };
    for (const DskTimeStamp& stamp : refused) {
        uint64_t time = 12345;
        EXPECT_EQ(1002, kosKelpToKosTime(stamp, time)) << stamp;
        EXPECT_EQ(0u, time) << stamp;
    }
}

TEST(OsTime, SystemTimeFollowsTheClock) {
    uint64_t before = uint64_t(std::time(nullptr));
    uint64_t now = kosGetSystemTime();
    uint64_t after = uint64_t(std::time(nullptr));
    EXPECT_GE(now, KOS_TIME_UNIX_EPOCH + before * 10000000u);
    EXPECT_LT(now, KOS_TIME_UNIX_EPOCH + (after + 1) * 10000000u);
}

// ---------------------------------------------------------------------------
// Time zones

TEST(TimeZone, BiasAndOffsetText) {
    struct Case {
        const char* zone;
        int bias;
        const char* text;
    } cases[] = {
        {"UTC", 0, "+0000"},
        {"AAA-10", -600, "-1000"},             // UTC+10: east is negative
        {"BBB3:30", 210, "+0330"},             // UTC-3:30
        {"Asia/Kolkata", -330, "-0530"},       // from the zone database
        {"CCC3DDD,0/0,J365/25", 120, "+0200"}, // daylight time all year: 180 - 60
    };
    for (const Case& c : cases) {
        ZoneScope zone(c.zone);
        EXPECT_EQ(c.bias, kosGetCurrentUTCBias()) << c.zone;
        EXPECT_EQ(c.bias, kosGetClientCurrentUTCBias()) << c.zone;
        char text[8];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(text, kosGetUTCOffset(0, text));
        EXPECT_STREQ(c.text, text) << c.zone;
    }
}

TEST(TimeZone, DaylightStateOfNowAppliesToEveryDate) {
    ZoneScope zone("Europe/Berlin");
    time_t now = std::time(nullptr);
    struct tm local;
    ASSERT_TRUE(localtime_r(&now, &local));
    int bias = kosGetCurrentUTCBias();
    EXPECT_EQ(local.tm_isdst > 0 ? -120 : -60, bias);
    const int64_t shift = int64_t(-bias) * 60 * 10000000;

    // A winter and a summer date are shifted alike, by the bias of now.
    uint64_t january = Os2000 + 14 * KOS_TIME_PER_DAY;
    uint64_t july = Os2000 + 196 * KOS_TIME_PER_DAY;
    for (uint64_t utc : {january, july}) {
        uint64_t local = 0, back = 0;
        ASSERT_EQ(0, kosUTCToLocalTime(utc, local));
        EXPECT_EQ(int64_t(local - utc), shift);
        ASSERT_EQ(0, kosLocalToUTCTime(local, back));
        EXPECT_EQ(utc, back);
    }
}

TEST(TimeZone, ShiftOutsideOsTimeIsRefused) {
    {
        ZoneScope zone("AAA-10"); // local = UTC + 10 h
        uint64_t out = 7;
        EXPECT_EQ(1002, kosLocalToUTCTime(0, out));
        EXPECT_EQ(7u, out);
        EXPECT_EQ(1002, kosUTCToLocalTime(UINT64_MAX, out));
        EXPECT_EQ(7u, out);
        EXPECT_EQ(0, kosUTCToLocalTime(0, out));
        EXPECT_EQ(uint64_t(10) * 3600 * 10000000, out);
    }
    {
        ZoneScope zone("BBB3"); // local = UTC - 3 h
        uint64_t out = 7;
        EXPECT_EQ(1002, kosUTCToLocalTime(0, out));
        EXPECT_EQ(7u, out);
        EXPECT_EQ(0, kosLocalToUTCTime(0, out));
        EXPECT_EQ(uint64_t(3) * 3600 * 10000000, out);
    }
}

TEST(TimeZone, CurrentDateTimeIsLocal) {
    for (const char* name : {"UTC", "AAA-10", "BBB3:30", "Europe/Berlin"}) {
        ZoneScope zone(name);
        DskTimeStamp first{}, last{}, now{}, client{};
        uint64_t local;
        ASSERT_EQ(0, kosUTCToLocalTime(kosGetSystemTime(), local));
        kosKosToKelpTime(local, &first);
        kosGetCurrentDateTime(&now);
        kosGetClientCurrentDateTime(&client);
        ASSERT_EQ(0, kosUTCToLocalTime(kosGetSystemTime(), local));
        kosKosToKelpTime(local, &last);
        EXPECT_TRUE(first <= now && now <= client && client <= last)
            << name << ": " << first << " " << now << " " << client << " " << last;
    }
}

// ---------------------------------------------------------------------------
// Two-digit years

TEST(TwoDigitYear, ExpandsIntoTheCurrentOrNextCentury) {
    struct Case {
        int year, currentYear, expanded;
    } cases[] = {
        {10, 2075, 2110}, {80, 2075, 2080}, {50, 2075, 2150}, {51, 2075, 2051}, {10, 2025, 2010},
        {99, 2025, 2099}, {0, 2050, 2000},  {0, 2051, 2100},  {99, 1999, 1999}, {0, 1999, 2000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expanded, kosExpandTwoDigitYear(c.year, c.currentYear))
            << c.year << " in " << c.currentYear;

    time_t now = std::time(nullptr);
    struct tm local;
    ASSERT_TRUE(localtime_r(&now, &local));
    for (int yy : {0, 10, 50, 51, 99})
        EXPECT_EQ(kosExpandTwoDigitYear(yy, local.tm_year + 1900), kosGetYearGivenYY(yy));
}

// ---------------------------------------------------------------------------
// Fixed-form texts

TEST(FixedText, DateAndTimeOfLocalTime) {
    using Formatter = uint32_t (*)(char*, uint32_t, int64_t);
    struct Case {
        const char* zone;
        Formatter format;
        uint32_t size;
        uint32_t result;
        const char* text;
    } cases[] = {
        {"UTC", kosGetFixedDateString, 11, 10, "2000/02/29"},
        {"UTC", kosGetFixedTimeString, 9, 8, "12:34:56"},
        {"UTC", kosGetFixedDateTimeString, 20, 19, "2000/02/29 12:34:56"},
        {"AAA-12", kosGetFixedDateTimeString, 64, 19, "2000/03/01 00:34:56"},
        {"UTC", kosGetFixedDateString, 10, 10, "*********"},
        {"UTC", kosGetFixedTimeString, 8, 8, "*******"},
        {"UTC", kosGetFixedDateTimeString, 19, 19, "******************"},
        {"UTC", kosGetFixedDateString, 1, 1, ""},
    };
    for (const Case& c : cases) {
        ZoneScope zone(c.zone);
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(c.result, c.format(buffer, c.size, 951827696)) << c.text;
        EXPECT_STREQ(c.text, buffer);
    }
    char untouched[4] = "abc";
    EXPECT_EQ(0u, kosGetFixedDateString(untouched, 0, 951827696));
    EXPECT_STREQ("abc", untouched);
}

TEST(FixedText, ZeroMeansNow) {
    ZoneScope zone("UTC");
    char text[20];
    time_t before = std::time(nullptr);
    ASSERT_EQ(19u, kosGetFixedDateTimeString(text, sizeof text, 0));
    time_t after = std::time(nullptr);
    struct tm parts = {};
    ASSERT_NE(nullptr, strptime(text, "%Y/%m/%d %H:%M:%S", &parts)) << text;
    time_t shown = timegm(&parts);
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);
}

// ---------------------------------------------------------------------------
// Locale date and time formats

class LocaleFormat : public ::testing::Test {
protected:
    ThreadLocale english{"C"};
    std::string date(void (*format)(const SytemDateTime&, char*, uint32_t),
                     const SytemDateTime& when, uint32_t size = 256) {
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        format(when, buffer, size);
        return buffer;
    }
    std::string picture(const char* pic, const SytemDateTime& when, uint32_t size = 256) {
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        kosGetDateUserFormat(when, pic, buffer, size);
        return buffer;
    }
};

TEST_F(LocaleFormat, ShortAndLongDates) {
    SytemDateTime newYear{2000, 1, 0, 1};
    EXPECT_EQ("01/01/00", date(kosGetDateShortFormat, newYear));
    EXPECT_EQ("Saturday, January 1, 2000", date(kosGetDateLongFormat, newYear));
    // The day of the week comes from the date, not from the field.
    SytemDateTime wrongWeekDay{2004, 3, 1, 15};
    EXPECT_EQ("Monday, March 15, 2004", date(kosGetDateLongFormat, wrongWeekDay));
    // The range of formatable dates.
    EXPECT_EQ("Monday, January 1, 1601", date(kosGetDateLongFormat, {1601, 1, 0, 1}));
    EXPECT_EQ("12/31/27", date(kosGetDateShortFormat, {30827, 12, 0, 31}));
    // Cut to the buffer, whole characters, always terminated.
    EXPECT_EQ("Satu", date(kosGetDateLongFormat, newYear, 5));
}

TEST_F(LocaleFormat, UserPictures) {
    SytemDateTime when{2004, 3, 0, 5};
    struct Case {
        const char* picture;
        const char* text;
    } cases[] = {
        {"dddd, d MMMM yyyy", "Friday, 5 March 2004"},
        {"dd/MM/yy", "05/03/04"},
        {"ddd MMM y", "Fri Mar 4"},
        {"ddddd MMMMM yyyyy", "Friday March 2004"},
        {"yyy-M-d", "2004-3-5"},
        {"'day' d 'of' M", "day 5 of 3"},
        {"d''M", "5'3"},
        {"'it''s' yyyy", "it's 2004"},
        {"gg yyyy", " 2004"},
        {"'open", "open"},
        {"x: d.M", "x: 5.3"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, picture(c.picture, when)) << c.picture;
}

TEST_F(LocaleFormat, InvalidDatesAreLoggedAndShownInvalid) {
    komLog("date format failures follow");
    size_t logStart = processLog().size();
    SytemDateTime invalid[] = {{1600, 12, 0, 31}, {30828, 1, 0, 1}, {1900, 2, 0, 29},
                               {2000, 13, 0, 1},  {2000, 0, 0, 1},  {2000, 1, 0, 0}};
    for (const SytemDateTime& when : invalid)
        EXPECT_EQ("*invalid*", date(kosGetDateShortFormat, when))
            << when.year << "-" << when.month << "-" << when.day;
    EXPECT_EQ("*invalid*", date(kosGetDateLongFormat, {1600, 1, 0, 1}));
    EXPECT_EQ("*invalid*", picture("d M y", {2001, 2, 0, 29}));
    EXPECT_EQ("*invalid*", picture(nullptr, {2001, 2, 0, 1}));
    // A text over the 255-byte work buffer fails too.
    std::string longPicture(300, 'x');
    EXPECT_EQ("*invalid*", picture(longPicture.c_str(), {2001, 2, 0, 1}));
    EXPECT_EQ(std::string(255, 'x'), picture(longPicture.substr(0, 255).c_str(), {2001, 2, 0, 1}));
    EXPECT_EQ("*inv", date(kosGetDateShortFormat, {1600, 1, 0, 1}, 5));

    std::string log = processLog(logStart);
    std::string invalidArgument = kosGetSystemErrorText(EINVAL).c_string();
    EXPECT_NE(std::string::npos, log.find("GetDateFormat(short) error - " + invalidArgument))
        << log;
    EXPECT_NE(std::string::npos, log.find("GetDateFormat(long) error - "));
    EXPECT_NE(std::string::npos, log.find("GetDateFormat(user defined) error - "));
}

TEST_F(LocaleFormat, TimesInTheLocaleFormatAndInPictures) {
    struct Case {
        uint32_t ms;
        const char* picture;
        const char* text;
    } cases[] = {
        {45296789, nullptr, "12:34:56"},
        {0, nullptr, "00:00:00"},
        {86399999, nullptr, "23:59:59"},
        {47100000, "h:mm tt", "1:05 PM"},
        {0, "hh 'h' t", "12 h A"},
        {32703000, "H:m:s", "9:5:3"},
        {32703000, "HH:mm:ss", "09:05:03"},
        {43200000, "hh:mm tt", "12:00 PM"},
        {45296789, "hhh HHH mmm sss ttt", "12 12 34 56 PM"},
        {45296789, "'it''s' H", "it's 12"},
        {45296789, "", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(std::strlen(c.text), kosGetTimeFormat(c.ms, c.picture, buffer, sizeof buffer))
            << c.ms << " " << (c.picture ? c.picture : "(locale)");
        EXPECT_STREQ(c.text, buffer);
    }
    char buffer[8] = "keep";
    EXPECT_EQ(0u, kosGetTimeFormat(Invalid, nullptr, buffer, sizeof buffer));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(0u, kosGetTimeFormat(86400000, "H", buffer, sizeof buffer));
    EXPECT_EQ(3u, kosGetTimeFormat(45296789, nullptr, buffer, 4));
    EXPECT_STREQ("12:", buffer);
    std::string longPicture(300, 'x');
    EXPECT_EQ(0u, kosGetTimeFormat(0, longPicture.c_str(), buffer, sizeof buffer));
}

TEST(LocaleNames, EnglishNamesAndLookUp) {
    ThreadLocale english("C");
    LocaleDateInfo info;
    ASSERT_EQ(0, info.getLocaleDateInfo());
    EXPECT_STREQ("January", info.monthNames[0]);
    EXPECT_STREQ("December", info.monthNames[11]);
    EXPECT_STREQ("Monday", info.dayNames[0]);
    EXPECT_STREQ("Sunday", info.dayNames[6]);
    EXPECT_STREQ("Jan", info.abbrevMonthNames[0]);
    EXPECT_STREQ("Mon", info.abbrevDayNames[0]);
    EXPECT_STREQ("Sun", info.abbrevDayNames[6]);
    EXPECT_EQ('/', info.dateSeparator);
    EXPECT_EQ(0, info.shortDateOrder);
    EXPECT_EQ(0, info.longDateOrder);
    EXPECT_EQ(1, info.calendarType);

    struct Month {
        const char* name;
        int month;
    } months[] = {{"jan", 1},     {"JAN", 1},       {"Jan", 1},      {"janu", -1}, {"January", 1},
                  {"jAnUaRy", 1}, {"DECEMBER", 12}, {"dec", 12},     {"May", 5},   {"ma", -1},
                  {"", -1},       {"xyz", -1},      {"Januaryx", -1}};
    for (const Month& m : months)
        EXPECT_EQ(m.month, info.getMonth(m.name)) << m.name;
    EXPECT_EQ(-1, info.getMonth(nullptr));

    struct Day {
        const char* name;
        int day;
    } days[] = {{"monday", 0}, {"Mon", 0}, {"SUN", 6}, {"sunday", 6},
                {"Sunda", -1}, {"thu", 3}, {"", -1},   {"Moon", -1}};
    for (const Day& d : days)
        EXPECT_EQ(d.day, info.getDay(d.name)) << d.name;
    EXPECT_EQ(-1, info.getDay(nullptr));
}

TEST(LocaleNames, FollowTheThreadLocale) {
    ASSERT_TRUE(provideGermanLocale())
        << "de_DE.UTF-8 could not be generated (is the locales package installed?)";
    ThreadLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.valid());
    LocaleDateInfo info;
    ASSERT_EQ(0, info.getLocaleDateInfo());
    EXPECT_STREQ("Januar", info.monthNames[0]);
    EXPECT_STREQ("März", info.monthNames[2]);
    EXPECT_STREQ("Mär", info.abbrevMonthNames[2]); // three characters, four bytes
    EXPECT_STREQ("Montag", info.dayNames[0]);
    EXPECT_EQ('.', info.dateSeparator);
    EXPECT_EQ(1, info.shortDateOrder);
    EXPECT_EQ(1, info.longDateOrder);
    EXPECT_EQ(3, info.getMonth("märz"));
    EXPECT_EQ(3, info.getMonth("MÄRZ"));
    EXPECT_EQ(3, info.getMonth("Mär"));
    EXPECT_EQ(10, info.getMonth("okt"));
    EXPECT_EQ(-1, info.getMonth("March"));
    EXPECT_EQ(6, info.getDay("sonntag"));

    SytemDateTime when{2004, 3, 0, 5};
    char buffer[64];
    kosGetDateShortFormat(when, buffer, sizeof buffer);
    EXPECT_STREQ("05.03.2004", buffer);
    kosGetDateLongFormat(when, buffer, sizeof buffer);
    EXPECT_STREQ("Freitag, 5 März 2004", buffer);
    kosGetDateUserFormat(when, "dddd d. MMMM", buffer, sizeof buffer);
    EXPECT_STREQ("Freitag 5. März", buffer);
    EXPECT_EQ(8u, kosGetTimeFormat(47100000, nullptr, buffer, sizeof buffer));
    EXPECT_STREQ("13:05:00", buffer);
}

} // namespace
