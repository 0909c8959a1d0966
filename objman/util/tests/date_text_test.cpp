// Texts of dates, times and timestamps: display and literal forms, the fixed
// and the locale parsers, names, byte counts with suffixes and the node's
// locale.
#include "date_text.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_locale.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

static bool operator==(const DskTimeStamp& a, const DskTimeStamp& b) {
    return a.date == b.date && a.time == b.time;
}
static std::ostream& operator<<(std::ostream& out, const DskTimeStamp& s) {
    return out << "(" << s.date << ", " << s.time << ")";
}

namespace {

constexpr DskDate Invalid = KOS_INVALID_DATE;
constexpr DskTime InvalidTime = KOS_INVALID_TIME;
const DskTimeStamp InvalidStamp{Invalid, InvalidTime};

DskDate date(int day, int month, int year) {
    return julianDay(day, month, year);
}
constexpr DskTime hms(unsigned h, unsigned m, unsigned s, unsigned ms = 0) {
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// The form a function writes, checked to stay inside DateTextSize bytes.
template <typename F> std::string written(F write) {
    char buffer[DateTextSize + 16];
    std::memset(buffer, '#', sizeof buffer);
    write(buffer);
    const size_t length = strnlen(buffer, sizeof buffer);
    EXPECT_LT(length, DateTextSize);
    for (size_t i = DateTextSize; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], '#') << i;
    return std::string(buffer, length);
}

std::string displayDate(DskDate d) {
    return written([&](char* b) { EXPECT_EQ(formatDate(d, b), b); });
}
std::string displayTime(DskTime t) {
    return written([&](char* b) { EXPECT_EQ(formatTime(t, b), b); });
}
std::string displayStamp(DskTimeStamp s) {
    return written([&](char* b) { EXPECT_EQ(formatTimeStamp(s, b), b); });
}
std::string literalDate(DskDate d) {
    return written([&](char* b) { literalFormatDate(d, b); });
}
std::string literalTime(DskTime t) {
    return written([&](char* b) { literalFormatTime(t, b); });
}
std::string literalStamp(DskTimeStamp s) {
    return written([&](char* b) { literalFormatTimeStamp(s, b); });
}

DskTimeStamp readStamp(const char* text) {
    DskTimeStamp s{123, 456};
    EXPECT_EQ(&extractDateTime(text, s), &s);
    return s;
}
DskTimeStamp readLocaleStamp(const char* text) {
    DskTimeStamp s{123, 456};
    EXPECT_EQ(&extractDateTimeForCurrentLocale(text, s), &s);
    return s;
}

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

// What the process log holds past offset.
std::string processLog(size_t offset = 0) {
    const std::string log = kelptest::processLogText();
    return offset < log.size() ? log.substr(offset) : std::string();
}

// ---- display and literal forms ---------------------------------------------

TEST(DateDisplay, DatesTimesAndStamps) {
    const DskDate march5 = date(5, 3, 2004);
    ASSERT_EQ(march5, 2453070u);
    EXPECT_EQ(displayDate(march5), "05 March 2004");
    EXPECT_EQ(displayDate(2440588), "01 January 1970");
    EXPECT_EQ(displayDate(date(31, 12, 999)), "31 December 0999");
    EXPECT_EQ(displayDate(0), "");
    EXPECT_EQ(displayDate(Invalid), "*invalid*");

    EXPECT_EQ(displayTime(0), "00:00:00");
    EXPECT_EQ(displayTime(hms(14, 30, 0, 250)), "14:30:00"); // milliseconds dropped
    EXPECT_EQ(displayTime(86399999), "23:59:59");
    EXPECT_EQ(displayTime(hms(25, 0, 1)), "25:00:01"); // hours are not limited
    EXPECT_EQ(displayTime(InvalidTime), "*invalid*");

    const struct {
        DskTimeStamp stamp;
        const char* text;
    } stamps[] = {
        {{march5, hms(14, 30, 0)}, "05 March 2004, 14:30:00"},
        {{march5, 0}, "05 March 2004, 00:00:00"},
        {{0, 3723000}, "01:02:03"},
        {{0, 0}, "00:00:00"},
        {{march5, 86400000}, "*invalid*"},
        {{march5, InvalidTime}, "*invalid*"},
        {{Invalid, 0}, "*invalid*"},
        {{0, 86400000}, "*invalid*"},
    };
    for (const auto& s : stamps)
        EXPECT_EQ(displayStamp(s.stamp), s.text) << s.stamp;
}

TEST(DateDisplay, LiteralForms) {
    const DskDate march5 = date(5, 3, 2004);
    EXPECT_EQ(literalDate(march5), "2004:03:05");
    EXPECT_EQ(literalDate(date(1, 1, 999)), "0999:01:01");
    EXPECT_EQ(literalTime(3723250), "01:02:03.250");
    EXPECT_EQ(literalTime(3723000), "01:02:03");
    EXPECT_EQ(literalTime(5), "00:00:00.005");
    EXPECT_EQ(literalStamp({march5, hms(14, 30, 0, 250)}), "2004:03:05:14:30:00.250");
    EXPECT_EQ(literalStamp({march5, 0}), "2004:03:05:00:00:00");
    EXPECT_EQ(literalStamp({0, 3723250}), "01:02:03.250");
}

TEST(DateDisplay, EveryFormOfAnyValueFitsTheBuffer) {
    // written() checks the bound; these are the widest values.
    const DskDate dates[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFE, Invalid};
    const DskTime times[] = {0, 86399999, 86400000, 0xFFFFFFFE, InvalidTime};
    for (DskDate d : dates) {
        displayDate(d);
        literalDate(d);
        for (DskTime t : times) {
            displayStamp({d, t});
            literalStamp({d, t});
        }
    }
    for (DskTime t : times) {
        displayTime(t);
        literalTime(t);
    }
    EXPECT_EQ(literalTime(0xFFFFFFFE), "1193:02:47.294");
    EXPECT_EQ(displayTime(0xFFFFFFFE), "1193:02:47");
}

// ---- parsers -----------------------------------------------------------------

TEST(DateParse, FixedForm) {
    const DskDate march15 = date(15, 3, 2004);
    const struct {
        const char* text;
        DskDate date;
    } cases[] = {
        {"", 0},
        {"   ", Invalid},
        {"\t\r\n", Invalid},
        {"15/3/2004", march15},
        {"15 March 2004", march15},
        {"March 15 2004", march15},
        {"march, 15, 2004", march15},
        {"2004:03:15", march15},
        {"2004/03/15", march15}, // four digits: year first
        {"2004 3 15", march15},
        {"15-mar-04", date(15, 3, kosGetYearGivenYY(4))},
        {"15 MAR 2004", march15},
        {"15 May 2004", date(15, 5, 2004)},
        {"  15.3.2004\t ", march15},
        {"31/12/99", date(31, 12, kosGetYearGivenYY(99))},
        {"04:03:15", date(15, 3, kosGetYearGivenYY(4))}, // two digits and ":": year first
        {"4:03:15", date(4, 3, kosGetYearGivenYY(15))},  // one digit: the day
        {"15/3/0004", date(15, 3, 4)},                   // a year of four digits is kept
        {"29/2/2004", date(29, 2, 2004)},
        // Not dates.
        {"2004 15 3", Invalid}, // year 2004, month 15
        {"15 March 2004 x", Invalid},
        {"15 March 2004 12:00", Invalid},
        {"29/2/2003", Invalid},
        {"31/4/2004", Invalid},
        {"0/3/2004", Invalid},
        {"15/0/2004", Invalid},
        {"15 Mars 2004", Invalid},
        {"15 Ma 2004", Invalid}, // names match by exact length
        {"15 Marc 2004", Invalid},
        {"Sept 15 2004", Invalid}, // only three-letter short forms
        {"15/3", Invalid},
        {"15/3/", Invalid},
        {"15", Invalid},
        {"March", Invalid},
        {"March 15", Invalid},
        {"March 2004", Invalid},
        {"/15/3/2004", Invalid},
        {"99999999999/3/2004", Invalid},
        {"15/3/99999999999", Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractDate(c.text), c.date) << '"' << c.text << '"';
    EXPECT_EQ(extractDate(nullptr), 0u);
}

TEST(DateParse, Times) {
    const struct {
        const char* text;
        DskTime time;
    } cases[] = {
        {"12:30", 45000000},
        {"23:59:59.999", 86399999},
        {"0:0:0.5", 5}, // milliseconds as written
        {"00:00:00", 0},
        {"  1:02:03.250  ", 3723250},
        {"12.30", 45000000},
        {"12 30 15", hms(12, 30, 15)},
        {"12:30:", 45000000},
        {"", InvalidTime},
        {"  ", InvalidTime},
        {"12", InvalidTime},
        {"12:", InvalidTime},
        {"24:00", InvalidTime},
        {"23:59:59.1000", InvalidTime},
        {"100:00", InvalidTime},
        {"1:60", InvalidTime},
        {"1:00:60", InvalidTime},
        {"12:30 pm", InvalidTime},
        {"x12:30", InvalidTime},
        {"99999999999:00", InvalidTime},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractTime(c.text), c.time) << '"' << c.text << '"';
    EXPECT_EQ(extractTime(nullptr), InvalidTime);
}

TEST(DateParse, Stamps) {
    const DskDate march5 = date(5, 3, 2004);
    const struct {
        const char* text;
        DskTimeStamp stamp;
    } cases[] = {
        {"", {0, 0}},
        {"2004:03:05:14:30:00.250", {march5, hms(14, 30, 0, 250)}},
        {"5 March 2004", {march5, 0}},
        {"5 March 2004 ", {march5, 0}},
        {"05 March 2004, 14:30:00", {march5, hms(14, 30, 0)}},
        {"5/3/2004 14:30", {march5, hms(14, 30, 0)}},
        // Either both fields are valid or neither is.
        {"   ", InvalidStamp},
        {"5 March 2004 x", InvalidStamp},
        {"5 March 2004 14", InvalidStamp},
        {"5 March 2004 24:00", InvalidStamp},
        {"5 March 2004 14:30 x", InvalidStamp},
        {"31/2/2004 12:00", InvalidStamp},
        {"Foo 5 2004 12:00", InvalidStamp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readStamp(c.text), c.stamp) << '"' << c.text << '"';
    EXPECT_EQ(readStamp(nullptr), (DskTimeStamp{0, 0}));
}

TEST(DateParse, WrittenFormsReadBack) {
    // Dates from 1601 to 9999 (a prime step visits every day of the month
    // and every month), times over the whole day.
    for (DskDate d = date(1, 1, 1601); d <= date(31, 12, 9999); d += 997) {
        const DskTime t = (d * 7919u) % KOS_MS_PER_DAY;
        ASSERT_EQ(extractDate(displayDate(d).c_str()), d) << displayDate(d);
        ASSERT_EQ(extractDate(literalDate(d).c_str()), d) << literalDate(d);
        ASSERT_EQ(extractTime(literalTime(t).c_str()), t) << literalTime(t);
        ASSERT_EQ(extractTime(displayTime(t).c_str()), t / 1000 * 1000) << displayTime(t);
        const DskTimeStamp s{d, t};
        ASSERT_EQ(readStamp(literalStamp(s).c_str()), s) << literalStamp(s);
        ASSERT_EQ(readStamp(displayStamp(s).c_str()), (DskTimeStamp{d, t / 1000 * 1000}))
            << displayStamp(s);
    }
}

TEST(DateParse, LocaleFormInTheCLocale) {
    // The C locale writes dates month/day/year and has English names.
    ThreadLocale c("C");
    ASSERT_TRUE(c.valid());
    const DskDate march15 = date(15, 3, 2004);
    const struct {
        const char* text;
        DskDate date;
    } cases[] = {
        {"", 0},
        {"  ", Invalid},
        {"3/15/2004", march15},
        {" 03/15/04 ", date(15, 3, kosGetYearGivenYY(4))},
        {"March 15, 2004", march15},
        {"Mar 15 2004", march15},
        {"Monday, March 15, 2004", march15},
        {"Mon March 15 2004", march15},
        {"15/3/2004", Invalid}, // month 15
        {"3/15/2004 x", Invalid},
        {"3-15-2004", Invalid}, // "-" is not this locale's separator
        {"Foo 15 2004", Invalid},
        {"Monday", Invalid},
        {"3/15", Invalid},
        {"2/30/2004", Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractDateForCurrentLocale(c.text), c.date) << '"' << c.text << '"';
    EXPECT_EQ(extractDateForCurrentLocale(nullptr), 0u);

    EXPECT_EQ(readLocaleStamp("3/15/2004 14:30"), (DskTimeStamp{march15, hms(14, 30, 0)}));
    EXPECT_EQ(readLocaleStamp("March 15, 2004"), (DskTimeStamp{march15, 0}));
    EXPECT_EQ(readLocaleStamp(""), (DskTimeStamp{0, 0}));
    EXPECT_EQ(readLocaleStamp("3/15/2004 14:30 x"), InvalidStamp);
    EXPECT_EQ(readLocaleStamp("15/3/2004 14:30"), InvalidStamp);
}

TEST(DateParse, LocaleFormInAGermanLocale) {
    // Day, month, year with "." between them and German names.
    if (!kelptest::provideLocale("de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 not available";
    ThreadLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.valid());
    const DskDate march15 = date(15, 3, 2004);
    const struct {
        const char* text;
        DskDate date;
    } cases[] = {
        {"15.03.2004", march15},
        {"15.3.04", date(15, 3, kosGetYearGivenYY(4))},
        {"15. M\xC3\xA4rz 2004", march15},
        {"15 m\xC3\xA4rz 2004", march15},
        {"Montag, 15. M\xC3\xA4rz 2004", march15},
        {"3/15/2004", Invalid},
        {"15. March 2004", Invalid}, // English names are not this locale's
        {"31.04.2004", Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractDateForCurrentLocale(c.text), c.date) << '"' << c.text << '"';
    EXPECT_EQ(readLocaleStamp("15.03.2004 14:30:05"), (DskTimeStamp{march15, hms(14, 30, 5)}));
    // The fixed form stays English.
    EXPECT_EQ(extractDate("15 March 2004"), march15);
    EXPECT_EQ(extractDate("15 M\xC3\xA4rz 2004"), Invalid);
}

// ---- names and parts ---------------------------------------------------------

TEST(DateNames, EnglishNamesAndParts) {
    EXPECT_STREQ(getMonthName(1), "January");
    EXPECT_STREQ(getMonthName(12), "December");
    EXPECT_EQ(getMonthName(0), nullptr);
    EXPECT_EQ(getMonthName(13), nullptr);
    EXPECT_STREQ(getDayName(1), "Monday");
    EXPECT_STREQ(getDayName(7), "Sunday");
    EXPECT_EQ(getDayName(0), nullptr);
    EXPECT_EQ(getDayName(8), nullptr);

    EXPECT_STREQ(getDateDayName(2440588), "Thursday"); // 1 January 1970
    EXPECT_STREQ(getDateDayName(7 * 350000), "Monday");
    EXPECT_STREQ(getDateDayName(date(5, 3, 2004)), "Friday");
    EXPECT_STREQ(getDateMonthName(date(5, 3, 2004)), "March");

    const DskDate d = date(29, 2, 2004);
    EXPECT_EQ(getDayOfMonth(d), 29);
    EXPECT_EQ(getMonth(d), 2);
    EXPECT_EQ(getYear(d), 2004);
}

TEST(DateNames, SecondsSince1970AndTheClock) {
    const struct {
        uint32_t seconds;
        DskTimeStamp stamp;
    } cases[] = {
        {0, {0, 0}},
        {1, {2440588, 1000}},
        {86399, {2440588, 86399000}},
        {86400, {2440589, 0}},
        {1078497000, {date(5, 3, 2004), hms(14, 30, 0)}},
        {0xFFFFFFFF, {2440588 + 49710, (0xFFFFFFFFu % 86400) * 1000}},
    };
    for (const auto& c : cases) {
        DskTimeStamp s{1, 1};
        timeToDskTimeStamp(c.seconds, s);
        EXPECT_EQ(s, c.stamp) << c.seconds;
    }

    DskTimeStamp before{}, now{}, after{};
    kosGetCurrentDateTime(&before);
    EXPECT_EQ(getCurrentDateTime(&now), 0);
    kosGetCurrentDateTime(&after);
    auto le = [](const DskTimeStamp& a, const DskTimeStamp& b) {
        return a.date < b.date || (a.date == b.date && a.time <= b.time);
    };
    EXPECT_TRUE(le(before, now) && le(now, after)) << before << now << after;
}

// ---- byte counts -------------------------------------------------------------

TEST(ByteCounts, ReadWithSuffixes) {
    constexpr uint64_t K = 1024, All = UINT64_MAX;
    const struct {
        const char* text;
        uint64_t value;
        int result;
    } cases[] = {
        {"10K", 10 * K, 0},
        {"10k", 10 * K, 0},
        {"5", 5, 0},
        {"5B", 5, 0},
        {"5b", 5, 0},
        {"2M", 2 * K * K, 0},
        {"3g", 3 * K * K * K, 0},
        {"3T", 3ull << 40, 0},
        {"1p", 1ull << 50, 0},
        {"", 0, 0},
        {"10Kx", 10 * K, 0}, // after the suffix nothing counts
        {"16383P", 16383ull << 50, 0},
        {"16384P", All, 0}, // the product does not fit
        {"4294967295P", All, 0},
        {"4294967295", 4294967295ull, 0},
        {"1.5G", 1ull << 30, 1002},
        {"1.", 1, 1002},
        {"7x", 7, 1002},
        {"7 K", 7, 1002},
        {"4294967296", 4294967295ull, 1002},
        {"99999999999K", 4294967295ull * K, 1002},
    };
    for (const auto& c : cases) {
        uint64_t value = 12345;
        EXPECT_EQ(stringToInteger64(c.text, value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ByteCounts, WarningsAreLogged) {
    const size_t start = processLog().size();
    uint64_t value = 0;
    stringToInteger64("98765432109", value);
    stringToInteger64("2.5M", value);
    stringToInteger64("3q", value);
    const std::string log = processLog(start);
    EXPECT_NE(log.find("Warning: value 98765432109 truncated - too many digits"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Warning: value 2.5M contains decimal point"), std::string::npos) << log;
    EXPECT_NE(log.find("Warning: value 3q contains an unknown suffix modifier"), std::string::npos)
        << log;
}

TEST(ByteCounts, WrittenWithSuffixes) {
    const struct {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1K"},
        {1536, "1536"},
        {1048576, "1M"},
        {3ull << 30, "3G"},
        {5ull << 40, "5T"},
        {3ull << 50, "3P"},
        {1ull << 60, "1024P"}, // at most five divisions
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const std::string text =
            written([&](char* b) { EXPECT_EQ(integer64ToMetricString(c.value, b), b); });
        EXPECT_EQ(text, c.text);
        uint64_t back = 0;
        if (c.value <= UINT32_MAX || c.value % 1024 == 0) {
            EXPECT_EQ(stringToInteger64(text.c_str(), back), 0) << text;
            EXPECT_EQ(back, c.value) << text;
        }
    }
}

// ---- locale ------------------------------------------------------------------

// What the probe prints: the locale id, the id after its ini file changed,
// the thread's locale id.
std::vector<unsigned> probeLocaleId(const kelptest::TempDir& dir, const std::string& iniText,
                                    const std::vector<std::string>& settings = {}) {
    const std::string ini = dir.file("Kelp.ini");
    kelptest::writeFile(ini, "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n" + iniText);
    std::vector<std::string> argv = {kelptest::program("locale_id_probe"), "ini=" + ini};
    argv.insert(argv.end(), settings.begin(), settings.end());
    const std::string out = dir.file("out.txt");
    kelptest::Child child = kelptest::Child::spawn(argv, {}, out);
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);
    std::istringstream in(kelptest::readFile(out));
    std::vector<unsigned> ids(3, 0);
    in >> ids[0] >> ids[1] >> ids[2];
    return ids;
}

TEST(NodeLocale, FromTheIniFileOnceAProcess) {
    kelptest::TempDir dir;
    const struct {
        const char* ini;
        unsigned id; // 0: the thread's locale
    } cases[] = {
        {"[KelpClient]\nSingleLocaleNode=TRUE\n", 5129},
        {"[KelpClient]\nSingleLocaleNode=true\n", 5129},
        {"[KelpClient]\nSingleLocaleNode=1031\n", 1031},
        {"[KelpClient]\nSingleLocaleNode=0\n", 0},
        {"[KelpClient]\nSingleLocaleNode=yes\n", 0},
        {"[KelpClient]\nSingleLocaleNode=\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const std::vector<unsigned> ids = probeLocaleId(dir, c.ini);
        const unsigned expected = c.id != 0 ? c.id : 0x007Fu; // the probe thread's locale
        EXPECT_EQ(ids[2], 0x007Fu);
        EXPECT_EQ(ids[0], expected);
        EXPECT_EQ(ids[1], expected); // the changed ini file is not read again
    }
    // A value on the command line wins.
    EXPECT_EQ(probeLocaleId(dir, "[KelpClient]\nSingleLocaleNode=1031\n",
                            {"KelpClient.SingleLocaleNode=TRUE"})[0],
              5129u);
}

} // namespace
