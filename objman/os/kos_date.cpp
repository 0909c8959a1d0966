// Dates and times: clock, bias, calendar arithmetic, locale date and time
// formats and names, fixed-form texts.
#include "kos_date.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <langinfo.h>

#include "intl_text.h"
#include "kos_services.h"

namespace {

constexpr int InvalidArgument = 1002;
constexpr int MinYear = -4713;
constexpr int MaxYear = 1465072;
// The dates the locale formats accept (as the OS's date formatting did).
constexpr int MinFormatYear = 1601;
constexpr int MaxFormatYear = 30827;
constexpr uint64_t TimePerMinute = 600000000ull;
constexpr const char* InvalidText = "*invalid*";

// ---- UTF-8 helpers ---------------------------------------------------------

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bytes of the first count characters of text (stops at the nul).
size_t bytesOfCharacters(const char* text, size_t count) {
    size_t i = 0;
    while (text[i] && count > 0) {
        ++i;
        while (text[i] && isContinuation(text[i]))
            ++i;
        --count;
    }
    return i;
}

size_t characterCount(const char* text) {
    size_t count = 0;
    for (; *text; ++text)
        if (!isContinuation(*text)) ++count;
    return count;
}

// Copies at most size - 1 bytes of text, never splitting a character, and
// terminates. Returns the bytes copied.
size_t copyBounded(char* buffer, size_t size, const char* text) {
    if (!buffer || size == 0) return 0;
    size_t length = std::strlen(text);
    if (length >= size) {
        length = size - 1;
        while (length > 0 && isContinuation(text[length]))
            --length;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

// Copies a name into a field of size bytes holding at most maxChars whole
// characters.
void copyName(char* field, size_t size, const char* name, size_t maxChars) {
    size_t bytes = bytesOfCharacters(name, maxChars);
    while (bytes >= size) { // only for malformed text: cut before a character
        --bytes;
        while (bytes > 0 && isContinuation(name[bytes]))
            --bytes;
    }
    std::memcpy(field, name, bytes);
    field[bytes] = '\0';
}

// ---- the locale formats' work buffer -----------------------------------------

// The 256-byte work buffer of the formats; an overflow fails the format.
class WorkBuffer {
public:
    static constexpr size_t Size = 256;

    void append(const char* text, size_t length) {
        if (overflow_ || used_ + length >= Size) {
            overflow_ = true;
            return;
        }
        std::memcpy(data_ + used_, text, length);
        used_ += length;
        data_[used_] = '\0';
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void appendNumber(int value, bool twoDigits) {
        char digits[16];
        int n = std::snprintf(digits, sizeof digits, twoDigits ? "%02d" : "%d", value);
        append(digits, size_t(n));
    }
    // Formats with strftime in the calling thread's locale. A marker behind
    // the format tells an empty text from one that does not fit.
    void appendTime(const char* format, const struct tm& when) {
        char marked[Size + 2];
        char text[Size + 2];
        size_t n = 0;
        if (std::snprintf(marked, sizeof marked, "%s|", format) < int(sizeof marked))
            n = std::strftime(text, sizeof text, marked, &when);
        if (n == 0) {
            overflow_ = true;
            return;
        }
        append(text, n - 1);
    }
    bool failed() const { return overflow_; }
    const char* text() const { return data_; }

private:
    char data_[Size] = {};
    size_t used_ = 0;
    bool overflow_ = false;
};

const char* langinfo(nl_item item) {
    const char* text = nl_langinfo(item);
    return text ? text : "";
}

// Day of the week with 0 = Sunday, as the C library counts.
int weekDaySundayFirst(uint32_t julian) {
    uint32_t mondayFirst = ((julian + 1) % 7 + 6) % 7 + 1; // 1 Monday .. 7 Sunday
    return int(mondayFirst % 7);
}

bool formatableDate(const SytemDateTime& date) {
    return date.year >= MinFormatYear && date.year <= MaxFormatYear &&
           dayWithinMonth(date.day, date.month, date.year);
}

struct tm dateToTm(const SytemDateTime& date) {
    struct tm when = {};
    uint32_t julian = julianDay(date.day, date.month, date.year);
    when.tm_year = date.year - 1900;
    when.tm_mon = date.month - 1;
    when.tm_mday = date.day;
    when.tm_wday = weekDaySundayFirst(julian);
    when.tm_yday = int(julian - julianDay(1, 1, date.year));
    return when;
}

// Counts a run of the same character at p.
size_t runLength(const char* p) {
    size_t n = 1;
    while (p[n] == p[0])
        ++n;
    return n;
}

// A quoted part of a picture starting at p (on the opening quote): appends
// its text, with two quotes standing for one (also outside a quoted part),
// and returns the position after it. An unclosed quote runs to the end.
const char* appendQuoted(const char* p, WorkBuffer& out) {
    if (p[1] == '\'') { // two quotes: one quote
        out.append("'", 1);
        return p + 2;
    }
    ++p;
    while (*p) {
        if (*p == '\'') {
            if (p[1] != '\'') return p + 1;
            out.append("'", 1);
            p += 2;
            continue;
        }
        out.append(p, 1);
        ++p;
    }
    return p;
}

void formatDatePicture(const char* picture, const SytemDateTime& date, WorkBuffer& out) {
    struct tm when = dateToTm(date);
    for (const char* p = picture; *p;) {
        char c = *p;
        if (c == '\'') {
            p = appendQuoted(p, out);
            continue;
        }
        if (c != 'd' && c != 'M' && c != 'y' && c != 'g') {
            out.append(p, 1);
            ++p;
            continue;
        }
        size_t n = runLength(p);
        p += n;
        switch (c) {
        case 'd':
            if (n <= 2)
                out.appendNumber(date.day, n == 2);
            else
                out.append(langinfo(nl_item((n == 3 ? ABDAY_1 : DAY_1) + when.tm_wday)));
            break;
        case 'M':
            if (n <= 2)
                out.appendNumber(date.month, n == 2);
            else
                out.append(langinfo(nl_item((n == 3 ? ABMON_1 : MON_1) + date.month - 1)));
            break;
        case 'y':
            if (n <= 2)
                out.appendNumber(date.year % 100, n == 2);
            else
                out.appendNumber(date.year, false);
            break;
        default: // era: the Gregorian calendar has none here
            break;
        }
    }
}

void formatTimePicture(const char* picture, uint32_t milliseconds, WorkBuffer& out) {
    int hours = int(milliseconds / 3600000);
    int minutes = int(milliseconds / 60000 % 60);
    int seconds = int(milliseconds / 1000 % 60);
    const char* designator = langinfo(hours < 12 ? AM_STR : PM_STR);
    for (const char* p = picture; *p;) {
        char c = *p;
        if (c == '\'') {
            p = appendQuoted(p, out);
            continue;
        }
        if (c != 'h' && c != 'H' && c != 'm' && c != 's' && c != 't') {
            out.append(p, 1);
            ++p;
            continue;
        }
        size_t n = runLength(p);
        p += n;
        switch (c) {
        case 'h':
            out.appendNumber(hours % 12 == 0 ? 12 : hours % 12, n >= 2);
            break;
        case 'H':
            out.appendNumber(hours, n >= 2);
            break;
        case 'm':
            out.appendNumber(minutes, n >= 2);
            break;
        case 's':
            out.appendNumber(seconds, n >= 2);
            break;
        default: // 't': the first character of the designator, 'tt': all of it
            out.append(designator,
                       n == 1 ? bytesOfCharacters(designator, 1) : std::strlen(designator));
            break;
        }
    }
}

// The order of day, month and year in a strftime date format (0 month-day-
// year, 1 day-month-year, 2 year-month-day, 0 for any other) and the first
// ASCII separator between its fields.
int dateOrderOf(const char* format, char* separator) {
    int dayAt = -1, monthAt = -1, yearAt = -1, fields = 0;
    auto field = [&](int& at) {
        if (at < 0) at = fields;
        ++fields;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            unsigned char c = static_cast<unsigned char>(*p);
            if (separator && *separator == '\0' && fields > 0 && c < 0x80 && c != ' ' &&
                std::strchr("/.-,:", c))
                *separator = char(c);
            continue;
        }
        ++p;
        while (*p && std::strchr("_-0^#EO", *p))
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        switch (*p) {
        case 'd':
        case 'e':
            field(dayAt);
            break;
        case 'm':
        case 'b':
        case 'B':
        case 'h':
            field(monthAt);
            break;
        case 'y':
        case 'Y':
        case 'C':
        case 'G':
        case 'g':
            field(yearAt);
            break;
        case 'D':
            field(monthAt);
            field(dayAt);
            field(yearAt);
            if (separator && *separator == '\0') *separator = '/';
            break;
        case 'F':
            field(yearAt);
            field(monthAt);
            field(dayAt);
            if (separator && *separator == '\0') *separator = '-';
            break;
        case '\0':
            --p;
            break;
        default:
            break;
        }
    }
    if (dayAt < 0 || monthAt < 0 || yearAt < 0) return 0;
    if (dayAt < monthAt && monthAt < yearAt) return 1;
    if (yearAt < monthAt && monthAt < dayAt) return 2;
    return 0;
}

// The long date form in the locale's date order.
const char* longDateFormat() {
    switch (dateOrderOf(langinfo(D_FMT), nullptr)) {
    case 1:
        return "%A, %-d %B %Y";
    case 2:
        return "%A, %Y %B %-d";
    default:
        return "%A, %B %-d, %Y";
    }
}

// Formats a date for one of the three date functions; failures log and give
// "*invalid*".
void formatDate(const SytemDateTime& date, const char* picture, bool longForm, const char* what,
                char* buffer, uint32_t size) {
    WorkBuffer out;
    bool ok = formatableDate(date);
    if (ok) {
        if (picture)
            formatDatePicture(picture, date, out);
        else
            out.appendTime(longForm ? longDateFormat() : langinfo(D_FMT), dateToTm(date));
        ok = !out.failed();
        if (!ok) errno = ERANGE;
    } else {
        errno = EINVAL;
    }
    if (!ok) {
        kosLogError(what);
        copyBounded(buffer, size, InvalidText);
        return;
    }
    copyBounded(buffer, size, out.text());
}

// The local calendar time of seconds since 1970 (0: now).
bool localCalendarTime(int64_t seconds, struct tm& when) {
    time_t t = seconds ? time_t(seconds) : std::time(nullptr);
    return localtime_r(&t, &when) != nullptr;
}

uint32_t fixedString(char* buffer, uint32_t size, int64_t seconds, const char* format) {
    if (!buffer || size == 0) return 0;
    struct tm when;
    char text[64];
    size_t length = 0;
    if (localCalendarTime(seconds, when)) length = std::strftime(text, sizeof text, format, &when);
    if (length == 0) {
        buffer[0] = '\0';
        return 0;
    }
    if (length + 1 > size) {
        std::memset(buffer, '*', size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, text, length + 1);
    return uint32_t(length);
}

// Names are compared ignoring case in the thread's locale, over at most
// limit characters of each.
bool sameName(const char* name, const char* candidate, size_t limit) {
    if (candidate[0] == '\0') return false;
    char first[WorkBuffer::Size], second[WorkBuffer::Size];
    size_t firstBytes = bytesOfCharacters(name, limit);
    size_t secondBytes = bytesOfCharacters(candidate, limit);
    if (firstBytes >= sizeof first || secondBytes >= sizeof second) return false;
    std::memcpy(first, name, firstBytes);
    first[firstBytes] = '\0';
    std::memcpy(second, candidate, secondBytes);
    second[secondBytes] = '\0';
    size_t count = firstBytes > secondBytes ? firstBytes : secondBytes;
    return intlStrnicmp(first, second, uint32_t(count)) == 0;
}

} // namespace

// ---- current time ------------------------------------------------------------

KOS_EXTERN_C uint64_t kosGetSystemTime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return KOS_TIME_UNIX_EPOCH + uint64_t(now.tv_sec) * 10000000u + uint64_t(now.tv_nsec) / 100u;
}

KOS_EXTERN_C void kosGetCurrentDateTime(DskTimeStamp* stamp) {
    if (!stamp) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    time_t seconds = now.tv_sec;
    if (!localtime_r(&seconds, &local)) {
        stamp->date = KOS_INVALID_DATE;
        stamp->time = KOS_INVALID_TIME;
        return;
    }
    stamp->date = julianDay(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    uint32_t time = uint32_t((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 +
                             now.tv_nsec / 1000000);
    stamp->time = time < KOS_MS_PER_DAY ? time : KOS_MS_PER_DAY - 1; // a leap second
}

KOS_EXTERN_C int kosGetCurrentUTCBias() {
    time_t now = std::time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return 0;
    return int(-local.tm_gmtoff / 60);
}

KOS_EXTERN_C char* kosGetUTCOffset(int, char* buffer) {
    if (!buffer) return buffer;
    int bias = kosGetCurrentUTCBias();
    int magnitude = bias < 0 ? -bias : bias;
    std::snprintf(buffer, 6, "%c%02d%02d", bias >= 0 ? '+' : '-', magnitude / 60 % 100,
                  magnitude % 60);
    return buffer;
}

KOS_EXTERN_C void kosGetClientCurrentDateTime(DskTimeStamp* stamp) {
    kosGetCurrentDateTime(stamp);
}

KOS_EXTERN_C int kosGetClientCurrentUTCBias() {
    return kosGetCurrentUTCBias();
}

// ---- conversions -------------------------------------------------------------

KOS_EXTERN_C void kosKosToKelpTime(uint64_t time, DskTimeStamp* stamp) {
    if (!stamp) return;
    stamp->date = uint32_t(time / KOS_TIME_PER_DAY + KOS_JULIAN_1601);
    stamp->time = uint32_t(time % KOS_TIME_PER_DAY / KOS_TIME_PER_MS);
}

KOS_EXTERN_C int kosKelpToKosTime(const DskTimeStamp& stamp, uint64_t& time) {
    time = 0;
    if (stamp.date == KOS_INVALID_DATE || stamp.time == KOS_INVALID_TIME ||
        stamp.date < KOS_JULIAN_1601)
        return InvalidArgument;
    unsigned __int128 value = (unsigned __int128)(stamp.date - KOS_JULIAN_1601) * KOS_TIME_PER_DAY +
                              (unsigned __int128)stamp.time * KOS_TIME_PER_MS;
    if (value > UINT64_MAX) return InvalidArgument;
    time = uint64_t(value);
    return 0;
}

namespace {
int shiftTime(uint64_t in, int64_t minutes, uint64_t& out) {
    __int128 value = (__int128)in + (__int128)minutes * (__int128)TimePerMinute;
    if (value < 0 || value > (__int128)UINT64_MAX) return InvalidArgument;
    out = uint64_t(value);
    return 0;
}
} // namespace

KOS_EXTERN_C int kosLocalToUTCTime(uint64_t local, uint64_t& utc) {
    return shiftTime(local, kosGetCurrentUTCBias(), utc);
}

KOS_EXTERN_C int kosUTCToLocalTime(uint64_t utc, uint64_t& local) {
    return shiftTime(utc, -int64_t(kosGetCurrentUTCBias()), local);
}

KOS_EXTERN_C bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

KOS_EXTERN_C bool dayWithinMonth(int day, int month, int year) {
    static constexpr int Lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || month < 1 || month > 12) return false;
    int length = Lengths[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    return day <= length;
}

KOS_EXTERN_C DskDate julianDay(int day, int month, int year) {
    if (year < MinYear || year > MaxYear || !dayWithinMonth(day, month, year))
        return KOS_INVALID_DATE;
    // Every term is positive in the accepted range, so truncating divisions
    // are floor divisions here.
    int64_t y = year, m = month;
    int64_t a = (m - 14) / 12;
    int64_t julian = 1461 * (y + 4800 + a) / 4 + 367 * (m - 2 - 12 * a) / 12 -
                     3 * ((y + 4900 + a) / 100) / 4 + day - 32075;
    // The first 327 days of the year -4713 lie before day 0.
    return julian < 0 ? KOS_INVALID_DATE : DskDate(julian);
}

KOS_EXTERN_C DskTimeStamp julianDayTime(int day, int month, int year, int hours, int minutes,
                                        int seconds, int milliseconds) {
    DskTimeStamp stamp;
    stamp.date = julianDay(day, month, year);
    int64_t time = (int64_t(hours) * 3600 + int64_t(minutes) * 60 + seconds) * 1000 + milliseconds;
    stamp.time = time >= 0 && time < KOS_MS_PER_DAY ? DskTime(time) : KOS_INVALID_TIME;
    return stamp;
}

KOS_EXTERN_C void julianToGregorian(uint32_t julian, int& day, int& month, int& year) {
    int64_t l = int64_t(julian) + 68569;
    int64_t n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    int64_t i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    int64_t k = 80 * l / 2447;
    day = int(l - 2447 * k / 80);
    l = k / 11;
    month = int(k + 2 - 12 * l);
    year = int(100 * (n - 49) + i + l);
}

KOS_EXTERN_C void kosDateTimeToGregorian(const DskTimeStamp& stamp, int& day, int& month, int& year,
                                         int& dayOfWeek, int& hours, int& minutes, int& seconds,
                                         int& milliseconds) {
    julianToGregorian(stamp.date, day, month, year);
    dayOfWeek = int(((stamp.date + 1) % 7 + 6) % 7 + 1);
    hours = int(stamp.time / 3600000);
    minutes = int(stamp.time / 60000 % 60);
    seconds = int(stamp.time / 1000 % 60);
    milliseconds = int(stamp.time % 1000);
}

KOS_EXTERN_C int kosExpandTwoDigitYear(int year, int currentYear) {
    int century = currentYear - currentYear % 100;
    if (currentYear % 100 > 50 && year <= 50) century += 100;
    return century + year;
}

KOS_EXTERN_C int kosGetYearGivenYY(int year) {
    struct tm local;
    if (!localCalendarTime(0, local)) return year;
    return kosExpandTwoDigitYear(year, local.tm_year + 1900);
}

// ---- locale formats ----------------------------------------------------------

KOS_EXTERN_C void kosGetDateShortFormat(const SytemDateTime& date, char* buffer, uint32_t size) {
    formatDate(date, nullptr, false, "GetDateFormat(short)", buffer, size);
}

KOS_EXTERN_C void kosGetDateLongFormat(const SytemDateTime& date, char* buffer, uint32_t size) {
    formatDate(date, nullptr, true, "GetDateFormat(long)", buffer, size);
}

KOS_EXTERN_C void kosGetDateUserFormat(const SytemDateTime& date, const char* picture, char* buffer,
                                       uint32_t size) {
    if (!picture) {
        errno = EINVAL;
        kosLogError("GetDateFormat(user defined)");
        copyBounded(buffer, size, InvalidText);
        return;
    }
    formatDate(date, picture, false, "GetDateFormat(user defined)", buffer, size);
}

KOS_EXTERN_C uint32_t kosGetTimeFormat(uint32_t milliseconds, const char* picture, char* buffer,
                                       uint32_t size) {
    if (milliseconds >= KOS_MS_PER_DAY) return 0;
    WorkBuffer out;
    if (picture) {
        formatTimePicture(picture, milliseconds, out);
    } else {
        struct tm when = {};
        when.tm_hour = int(milliseconds / 3600000);
        when.tm_min = int(milliseconds / 60000 % 60);
        when.tm_sec = int(milliseconds / 1000 % 60);
        // A fixed day: a format that shows the date shows a valid one.
        when.tm_year = 100;
        when.tm_mday = 1;
        when.tm_wday = 6;
        const char* format = langinfo(T_FMT);
        out.appendTime(*format ? format : "%H:%M:%S", when);
    }
    if (out.failed()) return 0;
    return uint32_t(copyBounded(buffer, size, out.text()));
}

KOS_EXTERN_C uint32_t kosGetFixedDateString(char* buffer, uint32_t size, int64_t time) {
    return fixedString(buffer, size, time, "%Y/%m/%d");
}

KOS_EXTERN_C uint32_t kosGetFixedTimeString(char* buffer, uint32_t size, int64_t time) {
    return fixedString(buffer, size, time, "%H:%M:%S");
}

KOS_EXTERN_C uint32_t kosGetFixedDateTimeString(char* buffer, uint32_t size, int64_t time) {
    return fixedString(buffer, size, time, "%Y/%m/%d %H:%M:%S");
}

// ---- locale names ------------------------------------------------------------

int LocaleDateInfo::getLocaleDateInfo() {
    // Month names on their own take the standalone forms (the formats use
    // the forms that go with a day).
    for (int i = 0; i < 12; ++i) {
        copyName(monthNames[i], NameSize, langinfo(nl_item(ALTMON_1 + i)), 29);
        copyName(abbrevMonthNames[i], AbbrevSize, langinfo(nl_item(_NL_ABALTMON_1 + i)), 3);
    }
    for (int i = 0; i < 7; ++i) {
        int sundayFirst = (i + 1) % 7; // Monday first here
        copyName(dayNames[i], NameSize, langinfo(nl_item(DAY_1 + sundayFirst)), 29);
        copyName(abbrevDayNames[i], AbbrevSize, langinfo(nl_item(ABDAY_1 + sundayFirst)), 3);
    }
    char separator = '\0';
    shortDateOrder = dateOrderOf(langinfo(D_FMT), &separator);
    dateSeparator = separator ? separator : '/';
    longDateOrder = shortDateOrder; // the long form follows the same order
    calendarType = 1;
    return 0;
}

int LocaleDateInfo::getMonth(const char* name) const {
    if (!name) return -1;
    for (int i = 0; i < 12; ++i)
        if (sameName(name, monthNames[i], 30)) return i + 1;
    if (characterCount(name) < 4)
        for (int i = 0; i < 12; ++i)
            if (sameName(name, abbrevMonthNames[i], 3)) return i + 1;
    return -1;
}

int LocaleDateInfo::getDay(const char* name) const {
    if (!name) return -1;
    for (int i = 0; i < 7; ++i)
        if (sameName(name, dayNames[i], 30)) return i;
    if (characterCount(name) < 4)
        for (int i = 0; i < 7; ++i)
            if (sameName(name, abbrevDayNames[i], 3)) return i;
    return -1;
}
