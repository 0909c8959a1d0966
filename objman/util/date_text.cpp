// Texts of dates, times and timestamps; byte counts with binary suffixes;
// the node's locale.
#include "date_text.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "intl_text.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_services.h"

namespace {

constexpr const char* InvalidText = "*invalid*";
constexpr uint32_t JulianUnixEpoch = 2440588; // 1970-01-01

const char* const MonthNames[12] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};
const char* const ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};

// Writes a form into a caller's buffer of DateTextSize bytes. Every form of
// every value fits; the bound is what keeps a broken invariant harmless.
#define DATE_TEXT(buffer, ...) intlSnprintf(buffer, DateTextSize, __VA_ARGS__)

// ---- scanning ----------------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Separators of the fixed forms: anything that is not a letter or a digit.
bool isSeparator(char c) {
    return c != '\0' && !intlIsCharAlphaNumeric(c);
}

void skipBlanks(const char*& p) {
    while (isBlank(*p))
        ++p;
}
void skipSeparators(const char*& p) {
    while (isSeparator(*p))
        ++p;
}

struct Number {
    int value = 0;  // saturates at INT_MAX
    int digits = 0; // as written, leading zeros included; 0: no number
};

Number readNumber(const char*& p) {
    Number n;
    int64_t value = 0;
    while (isDigit(*p)) {
        if (value <= INT_MAX) value = value * 10 + (*p - '0');
        ++n.digits;
        ++p;
    }
    n.value = value > INT_MAX ? INT_MAX : int(value);
    return n;
}

struct Word {
    const char* start = nullptr;
    uint32_t length = 0;
};

Word readWord(const char*& p) {
    Word w{p, 0};
    while (*p != '\0' && intlIsCharAlpha(*p))
        ++p;
    w.length = uint32_t(p - w.start);
    return w;
}

// 1 to 12 for an English month name (full, or three letters), matched
// without case and by exact length; 0 when none.
int englishMonth(const Word& w) {
    for (int i = 0; i < 12; ++i)
        if (w.length == std::strlen(MonthNames[i]) &&
            intlStrnicmp(w.start, MonthNames[i], w.length) == 0)
            return i + 1;
    if (w.length == 3)
        for (int i = 0; i < 12; ++i)
            if (intlStrnicmp(w.start, ShortMonthNames[i], 3) == 0) return i + 1;
    return 0;
}

int expandYear(const Number& year) {
    return year.digits <= 2 ? kosGetYearGivenYY(year.value) : year.value;
}

// ---- fixed forms -------------------------------------------------------------

// A date of the fixed form from p (not empty), without the check of what
// follows; p is left after the date.
DskDate parseFixedDate(const char*& p) {
    skipBlanks(p);
    if (*p == '\0') return KOS_INVALID_DATE;
    const Number first = readNumber(p);
    const bool yearFirst = first.digits == 4 || (first.digits > 1 && *p == ':');
    skipSeparators(p);
    if (*p == '\0') return KOS_INVALID_DATE;

    int day = 0, month = 0;
    Number year;
    if (first.digits > 0) {
        const Number m = readNumber(p);
        month = m.digits > 0 ? m.value : englishMonth(readWord(p));
        if (month == 0 && m.digits == 0) return KOS_INVALID_DATE;
        if (*p == '\0') return KOS_INVALID_DATE;
        skipSeparators(p);
        const Number last = readNumber(p);
        if (last.digits == 0) return KOS_INVALID_DATE;
        if (yearFirst) {
            year = first;
            day = last.value;
        } else {
            day = first.value;
            year = last;
        }
    } else {
        month = englishMonth(readWord(p));
        if (month == 0) return KOS_INVALID_DATE;
        skipSeparators(p);
        day = readNumber(p).value;
        skipSeparators(p);
        year = readNumber(p);
        if (year.digits == 0) return KOS_INVALID_DATE;
    }
    return julianDay(day, month, expandYear(year));
}

// A time from p, without the check of what follows; p is left after it.
DskTime parseTime(const char*& p) {
    skipBlanks(p);
    const Number hours = readNumber(p);
    if (hours.digits == 0) return KOS_INVALID_TIME;
    skipSeparators(p);
    const Number minutes = readNumber(p);
    if (minutes.digits == 0 || minutes.value >= 60) return KOS_INVALID_TIME;
    skipSeparators(p);
    const Number seconds = readNumber(p);
    if (seconds.value >= 60) return KOS_INVALID_TIME;
    skipSeparators(p);
    const Number ms = readNumber(p);
    const uint64_t total = uint64_t(hours.value) * 3600000 + uint64_t(minutes.value) * 60000 +
                           uint64_t(seconds.value) * 1000 + uint64_t(ms.value);
    return total < KOS_MS_PER_DAY ? DskTime(total) : KOS_INVALID_TIME;
}

bool onlyBlanksLeft(const char* p) {
    skipBlanks(p);
    return *p == '\0';
}

// ---- locale form -------------------------------------------------------------

class LocaleDateParser {
public:
    LocaleDateParser() { info_.getLocaleDateInfo(); }

    // The date at p (blanks skipped, not empty). With end, the date may be
    // followed by more text and *end is left after it; without, only blanks
    // may follow.
    DskDate parse(const char* p, const char** end) {
        bool longOrder = false;
        if (intlIsCharAlpha(*p)) {
            // A leading day name is skipped; any other word stays.
            const char* start = p;
            const Name word = nameOf(readWord(p));
            if (!word.empty() && info_.getDay(word.c_str()) >= 0)
                skipSeparators(p);
            else
                p = start;
            longOrder = true;
        }
        Fields f;
        bool ok = !longOrder && parseOrder(p, info_.shortDateOrder, false, f, end);
        if (!ok) ok = parseOrder(p, info_.longDateOrder, true, f, end);
        if (!ok) return KOS_INVALID_DATE;
        int year = expandYear(f.year);
        if (info_.calendarType == 7) year -= 543; // Thai Buddhist era
        return julianDay(f.day, f.month, year);
    }

private:
    struct Fields {
        int day = 0, month = 0;
        Number year;
    };

    struct Name {
        char text[64];
        const char* c_str() const { return text; }
        bool empty() const { return text[0] == '\0'; }
    };
    // The word as a text of its own; too long a word becomes an empty text,
    // which names nothing.
    static Name nameOf(const Word& w) {
        Name n{};
        if (w.length < sizeof n.text) std::memcpy(n.text, w.start, w.length);
        return n;
    }

    bool isSeparator(char c) const {
        return c == info_.dateSeparator || c == ' ' || c == ',' || c == '\t';
    }
    void skipSeparators(const char*& p) const {
        while (*p != '\0' && isSeparator(*p))
            ++p;
    }
    bool number(const char*& p, int& value) const {
        Number n = readNumber(p);
        value = n.value;
        skipSeparators(p);
        return n.digits > 0;
    }
    bool monthName(const char*& p, int& month) const {
        const Name word = nameOf(readWord(p));
        month = word.empty() ? -1 : info_.getMonth(word.c_str());
        skipSeparators(p);
        return month > 0;
    }
    bool monthNumberOrName(const char*& p, int& month) const {
        if (isDigit(*p)) return number(p, month);
        return monthName(p, month);
    }

    // The fields in one of the three orders (0 month-day-year, 1
    // day-month-year, 2 year-month-day), the month as a number (short) or
    // a name (long); then the end as parse describes it.
    bool parseOrder(const char* p, int order, bool named, Fields& f, const char** end) const {
        bool ok;
        auto month = [&](int& m) {
            return named ? monthName(p, m) : (order == 1 ? monthNumberOrName(p, m) : number(p, m));
        };
        auto year = [&]() {
            f.year = readNumber(p);
            skipSeparators(p);
            return f.year.digits > 0;
        };
        switch (order) {
        case 1:
            ok = number(p, f.day) && month(f.month) && year();
            break;
        case 2:
            ok = year() && month(f.month) && number(p, f.day);
            break;
        default:
            ok = month(f.month) && number(p, f.day) && year();
            break;
        }
        if (!ok) return false;
        if (end == nullptr) return onlyBlanksLeft(p);
        *end = p;
        return true;
    }

    LocaleDateInfo info_;
};

// See LocaleDateParser::parse; p (not empty) is left after the date.
DskDate parseLocaleDate(const char*& p, bool followed) {
    skipBlanks(p);
    if (*p == '\0') return KOS_INVALID_DATE;
    return LocaleDateParser().parse(p, followed ? &p : nullptr);
}

// A date (fixed or locale form), then an optional time. A stamp is valid in
// both fields or in neither.
DskTimeStamp parseStamp(const char* text, bool localeForm) {
    const DskTimeStamp invalid{KOS_INVALID_DATE, KOS_INVALID_TIME};
    if (text == nullptr || *text == '\0') return DskTimeStamp{0, 0};
    const char* p = text;
    const DskDate date = localeForm ? parseLocaleDate(p, true) : parseFixedDate(p);
    if (date == KOS_INVALID_DATE) return invalid;
    skipSeparators(p);
    DskTime time = 0;
    if (*p != '\0') {
        time = parseTime(p);
        if (time == KOS_INVALID_TIME || !onlyBlanksLeft(p)) return invalid;
    }
    return DskTimeStamp{date, time};
}

} // namespace

// ---- parts and names -----------------------------------------------------------

KOS_EXPORT int getDayOfMonth(DskDate date) {
    int day, month, year;
    julianToGregorian(date, day, month, year);
    return day;
}

KOS_EXPORT int getMonth(DskDate date) {
    int day, month, year;
    julianToGregorian(date, day, month, year);
    return month;
}

KOS_EXPORT int getYear(DskDate date) {
    int day, month, year;
    julianToGregorian(date, day, month, year);
    return year;
}

KOS_EXPORT const char* getMonthName(int month) {
    return month >= 1 && month <= 12 ? MonthNames[month - 1] : nullptr;
}

KOS_EXPORT const char* getDayName(int day) {
    return day >= 1 && day <= 7 ? DayNames[day - 1] : nullptr;
}

KOS_EXPORT const char* getDateMonthName(DskDate date) {
    return getMonthName(getMonth(date));
}

KOS_EXPORT const char* getDateDayName(DskDate date) {
    return getDayName(int(date % 7) + 1);
}

KOS_EXPORT int getCurrentDateTime(DskTimeStamp* stamp) {
    kosGetCurrentDateTime(stamp);
    return 0;
}

KOS_EXPORT void timeToDskTimeStamp(uint32_t seconds, DskTimeStamp& stamp) {
    stamp.time = (seconds % 86400) * 1000;
    stamp.date = seconds == 0 ? 0 : seconds / 86400 + JulianUnixEpoch;
}

// ---- display and literal forms ---------------------------------------------

KOS_EXPORT char* formatDate(DskDate date, char* buffer) {
    if (date == KOS_INVALID_DATE) {
        DATE_TEXT(buffer, "%s", InvalidText);
        return buffer;
    }
    if (date == 0) {
        buffer[0] = '\0';
        return buffer;
    }
    int day, month, year;
    julianToGregorian(date, day, month, year);
    const char* name = getMonthName(month);
    if (name == nullptr)
        DATE_TEXT(buffer, "%s", InvalidText);
    else
        DATE_TEXT(buffer, "%02d %s %04d", day, name, year);
    return buffer;
}

KOS_EXPORT char* formatTime(DskTime time, char* buffer) {
    if (time == KOS_INVALID_TIME) {
        DATE_TEXT(buffer, "%s", InvalidText);
        return buffer;
    }
    DATE_TEXT(buffer, "%02u:%02u:%02u", time / 3600000, time / 60000 % 60, time / 1000 % 60);
    return buffer;
}

KOS_EXPORT char* formatTimeStamp(const DskTimeStamp& stamp, char* buffer) {
    const DskDate date = stamp.date;
    const DskTime time = stamp.time;
    if (date == KOS_INVALID_DATE || time >= KOS_MS_PER_DAY) {
        DATE_TEXT(buffer, "%s", InvalidText);
        return buffer;
    }
    char timeText[DateTextSize];
    formatTime(time, timeText);
    if (date == 0) {
        DATE_TEXT(buffer, "%s", timeText);
    } else {
        char dateText[DateTextSize];
        formatDate(date, dateText);
        DATE_TEXT(buffer, "%s, %s", dateText, timeText);
    }
    return buffer;
}

KOS_EXPORT char* literalFormatDate(DskDate date, char* buffer) {
    int day, month, year;
    julianToGregorian(date, day, month, year);
    DATE_TEXT(buffer, "%04d:%02d:%02d", year, month, day);
    return buffer;
}

KOS_EXPORT char* literalFormatTime(DskTime time, char* buffer) {
    const unsigned h = time / 3600000, m = time / 60000 % 60, s = time / 1000 % 60;
    const unsigned ms = time % 1000;
    if (ms != 0)
        DATE_TEXT(buffer, "%02u:%02u:%02u.%03u", h, m, s, ms);
    else
        DATE_TEXT(buffer, "%02u:%02u:%02u", h, m, s);
    return buffer;
}

KOS_EXPORT char* literalFormatTimeStamp(DskTimeStamp stamp, char* buffer) {
    char timeText[DateTextSize];
    literalFormatTime(stamp.time, timeText);
    if (stamp.date == 0) {
        DATE_TEXT(buffer, "%s", timeText);
    } else {
        char dateText[DateTextSize];
        literalFormatDate(stamp.date, dateText);
        DATE_TEXT(buffer, "%s:%s", dateText, timeText);
    }
    return buffer;
}

// ---- parsers -----------------------------------------------------------------

KOS_EXPORT DskDate extractDate(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    const char* p = text;
    const DskDate date = parseFixedDate(p);
    if (date == KOS_INVALID_DATE || !onlyBlanksLeft(p)) return KOS_INVALID_DATE;
    return date;
}

KOS_EXPORT DskTime extractTime(const char* text) {
    if (text == nullptr || *text == '\0') return KOS_INVALID_TIME;
    const char* p = text;
    const DskTime time = parseTime(p);
    if (time == KOS_INVALID_TIME || !onlyBlanksLeft(p)) return KOS_INVALID_TIME;
    return time;
}

KOS_EXPORT DskTimeStamp& extractDateTime(const char* text, DskTimeStamp& stamp) {
    stamp = parseStamp(text, false);
    return stamp;
}

KOS_EXPORT DskDate extractDateForCurrentLocale(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    return parseLocaleDate(text, false);
}

KOS_EXPORT DskTimeStamp& extractDateTimeForCurrentLocale(const char* text, DskTimeStamp& stamp) {
    stamp = parseStamp(text, true);
    return stamp;
}

// ---- byte counts -------------------------------------------------------------

KOS_EXPORT int stringToInteger64(const char* text, uint64_t& value) {
    const char* p = text ? text : "";
    int result = 0;
    uint64_t number = 0;
    bool tooLarge = false;
    for (; isDigit(*p); ++p) {
        number = number * 10 + uint64_t(*p - '0');
        if (number > UINT32_MAX) {
            tooLarge = true;
            number = UINT32_MAX;
        }
    }
    const char* shown = text ? text : "";
    if (tooLarge) {
        komLog("Warning: value %s truncated - too many digits", shown);
        result = 1002;
    }
    if (*p == '.') {
        komLog("Warning: value %s contains decimal point", shown);
        result = 1002;
        for (++p; isDigit(*p); ++p) {
        }
    }
    int shift = 0;
    switch (*p) {
    case '\0':
    case 'B':
    case 'b':
        break;
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    default:
        komLog("Warning: value %s contains an unknown suffix modifier", shown);
        result = 1002;
        break;
    }
    value = shift > 0 && number > (UINT64_MAX >> shift) ? UINT64_MAX : number << shift;
    return result;
}

KOS_EXPORT char* integer64ToMetricString(uint64_t value, char* buffer) {
    static const char Suffixes[] = {'\0', 'K', 'M', 'G', 'T', 'P'};
    int divisions = 0;
    while (value != 0 && value % 1024 == 0 && divisions < 5) {
        value /= 1024;
        ++divisions;
    }
    if (divisions == 0)
        DATE_TEXT(buffer, "%llu", static_cast<unsigned long long>(value));
    else
        DATE_TEXT(buffer, "%llu%c", static_cast<unsigned long long>(value), Suffixes[divisions]);
    return buffer;
}

// ---- locale ------------------------------------------------------------------

namespace {

// The node's locale from the ini file; -1 until the first call reads it.
// Concurrent first calls read the same setting and store the same value.
std::atomic<int64_t> nodeLocaleId{-1};

uint32_t readNodeLocaleId() {
    char setting[20] = {};
    getIniStringParam("KelpClient", "SingleLocaleNode", "", setting, sizeof setting);
    if (intlStricmpFixed(setting, "TRUE") == 0) return SingleLocaleNodeLocaleId;
    const char* p = setting;
    skipBlanks(p);
    uint64_t number = 0;
    for (; isDigit(*p) && number <= UINT32_MAX; ++p)
        number = number * 10 + uint64_t(*p - '0');
    return number <= UINT32_MAX ? uint32_t(number) : 0;
}

} // namespace

KOS_EXPORT uint32_t getCurrentLocaleId() {
    int64_t id = nodeLocaleId.load(std::memory_order_acquire);
    if (id < 0) {
        id = readNodeLocaleId();
        nodeLocaleId.store(id, std::memory_order_release);
    }
    return id != 0 ? uint32_t(id) : kosGetThreadLocale();
}
