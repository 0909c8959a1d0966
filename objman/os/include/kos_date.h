// Dates and times: the clock as OS time and as DskTimeStamp, conversions
// between them and between UTC and local time, julian day numbers and
// Gregorian dates, the UTC bias, the locale's date and time formats and
// month and day names, and fixed-form date and time texts.
//
// OS time: unsigned 64 bits, 100-ns units since 1601-01-01 00:00 (UTC, or
// local after kosUTCToLocalTime). A DskTimeStamp holds a julian day number
// (2305814 is 1601-01-01, 2451545 is 2000-01-01) and the milliseconds of that
// day; all ones in a field marks it invalid.
//
// The functions keep no state and may be called from any thread. Local time
// and the bias come from the C library's time zone (TZ, else /etc/localtime),
// read when first needed; a process that changes TZ calls tzset(). The
// locale functions use the calling thread's C-library locale (uselocale),
// else the process locale.
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "kos_export.h"

// Julian day of 1601-01-01, the first day of OS time.
constexpr uint32_t KOS_JULIAN_1601 = 2305814;
// OS time of 1970-01-01 00:00 UTC.
constexpr uint64_t KOS_TIME_UNIX_EPOCH = 116444736000000000ull;
// OS time units in one day and in one millisecond.
constexpr uint64_t KOS_TIME_PER_DAY = 864000000000ull;
constexpr uint64_t KOS_TIME_PER_MS = 10000ull;
constexpr uint32_t KOS_MS_PER_DAY = 86400000u;
// All ones: an invalid date or time.
constexpr uint32_t KOS_INVALID_DATE = 0xFFFFFFFFu;
constexpr uint32_t KOS_INVALID_TIME = 0xFFFFFFFFu;

// ---- current time ----------------------------------------------------------

// The current OS time (UTC).
KOS_EXTERN_C uint64_t kosGetSystemTime();
// The current local date and time.
KOS_EXTERN_C void kosGetCurrentDateTime(DskTimeStamp* stamp);
// The current bias in minutes, UTC = local time + bias (east of Greenwich is
// negative); includes daylight saving while it is in force.
KOS_EXTERN_C int kosGetCurrentUTCBias();
// Writes the current bias as "%c%02d%02d" ("+" for a bias of zero or more,
// so UTC+10 gives "-1000") into buffer, which holds at least 6 bytes.
// Returns the buffer. The first argument is ignored.
KOS_EXTERN_C char* kosGetUTCOffset(int ignored, char* buffer);
// The presentation client's clock and bias when the calling thread serves a
// thin client; the local values otherwise. (No thin-client request service
// exists in this build yet, so these answer the local values.)
KOS_EXTERN_C void kosGetClientCurrentDateTime(DskTimeStamp* stamp);
KOS_EXTERN_C int kosGetClientCurrentUTCBias();

// ---- conversions -------------------------------------------------------------

// day = time / one day + 2305814, milliseconds = the rest / 10000.
KOS_EXTERN_C void kosKosToKelpTime(uint64_t time, DskTimeStamp* stamp);
// The reverse: 0, or 1002 (time set to 0) for a stamp with an all-ones field,
// a date before 1601-01-01 or one past the range of OS time.
KOS_EXTERN_C int kosKelpToKosTime(const DskTimeStamp& stamp, uint64_t& time);
// Shift by the current bias (the daylight state of now, whatever the date
// converted). 0, or 1002 (out unchanged) when the result would leave the
// range of OS time.
KOS_EXTERN_C int kosLocalToUTCTime(uint64_t local, uint64_t& utc);
KOS_EXTERN_C int kosUTCToLocalTime(uint64_t utc, uint64_t& local);

// Divisible by 4 and not by 100, or by 400.
KOS_EXTERN_C bool isLeapYear(int year);
// Day at least 1 and within the month's length, month 1 to 12.
KOS_EXTERN_C bool dayWithinMonth(int day, int month, int year);
// The julian day number of a Gregorian date (astronomical years: 0 is 1 BC),
// or KOS_INVALID_DATE when the year is outside -4713 to 1465072, the day is
// not in the month, or the date lies before julian day 0.
KOS_EXTERN_C DskDate julianDay(int day, int month, int year);
// julianDay, and (hours x 3600 + minutes x 60 + seconds) x 1000 +
// milliseconds as the time, or KOS_INVALID_TIME when that is negative or not
// below one day.
KOS_EXTERN_C DskTimeStamp julianDayTime(int day, int month, int year, int hours, int minutes,
                                        int seconds, int milliseconds);
// The Gregorian date of a julian day number (any 32-bit value).
KOS_EXTERN_C void julianToGregorian(uint32_t julian, int& day, int& month, int& year);
// The parts of a timestamp; day of week 1 = Monday to 7 = Sunday.
KOS_EXTERN_C void kosDateTimeToGregorian(const DskTimeStamp& stamp, int& day, int& month, int& year,
                                         int& dayOfWeek, int& hours, int& minutes, int& seconds,
                                         int& milliseconds);
// A two-digit year in the current local year's century; when the current
// year's last two digits are above 50 and the given year is at most 50, in
// the next century.
KOS_EXTERN_C int kosGetYearGivenYY(int year);
// kosGetYearGivenYY for a given current year.
KOS_EXTERN_C int kosExpandTwoDigitYear(int year, int currentYear);

// ---- locale formats ----------------------------------------------------------

// The input of the locale date formats. The day of the week is not used:
// the formats compute it from the date.
struct SytemDateTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
};
static_assert(sizeof(SytemDateTime) == 8);

// Format a date (years 1601 to 30827) in the calling thread's locale: the
// short form is the locale's date format, the long form the weekday, day,
// month name and year in the locale's date order; the user form follows a
// picture (d dd ddd dddd, M MM MMM MMMM, y yy yyyy, g gg (no era: nothing),
// 'quoted text', other characters as they are). At most size - 1 bytes and a
// nul are written. An invalid date or a text over 255 bytes logs
// "GetDateFormat(short|long|user defined) error - ..." and gives "*invalid*".
KOS_EXTERN_C void kosGetDateShortFormat(const SytemDateTime& date, char* buffer, uint32_t size);
KOS_EXTERN_C void kosGetDateLongFormat(const SytemDateTime& date, char* buffer, uint32_t size);
KOS_EXTERN_C void kosGetDateUserFormat(const SytemDateTime& date, const char* picture, char* buffer,
                                       uint32_t size);
// Formats a time of day in the locale's time format, or in a picture (h hh
// H HH m mm s ss t tt, 'quoted text'). Returns the length written without
// the nul; 0 and nothing written for KOS_INVALID_TIME, and 0 for any other
// time of a day or more.
KOS_EXTERN_C uint32_t kosGetTimeFormat(uint32_t milliseconds, const char* picture, char* buffer,
                                       uint32_t size);

// Fixed forms of a local time (seconds since 1970, 0 for now):
// "%Y/%m/%d" (11 bytes needed), "%H:%M:%S" (9) and "%Y/%m/%d %H:%M:%S" (20).
// Return the length; a buffer smaller than needed gets size - 1 asterisks
// and a nul, and size is returned.
KOS_EXTERN_C uint32_t kosGetFixedDateString(char* buffer, uint32_t size, int64_t time);
KOS_EXTERN_C uint32_t kosGetFixedTimeString(char* buffer, uint32_t size, int64_t time);
KOS_EXTERN_C uint32_t kosGetFixedDateTimeString(char* buffer, uint32_t size, int64_t time);

// The month and day names of the calling thread's locale. Names are UTF-8:
// a full name holds up to 29 characters, an abbreviation up to 3 (the fields
// are sized in bytes for that). A name the locale lacks is empty.
class KOS_EXPORT LocaleDateInfo {
public:
    static constexpr int NameSize = 29 * 4 + 1;
    static constexpr int AbbrevSize = 3 * 4 + 1;

    char monthNames[12][NameSize] = {}; // January first
    char dayNames[7][NameSize] = {};    // Monday first
    char abbrevMonthNames[12][AbbrevSize] = {};
    char abbrevDayNames[7][AbbrevSize] = {};
    char dateSeparator = '/';
    // Orders: 0 month-day-year, 1 day-month-year, 2 year-month-day.
    int32_t shortDateOrder = 0;
    int32_t longDateOrder = 0;
    int32_t calendarType = 1; // 1 Gregorian

    // Fills the record from the calling thread's locale; returns 0.
    int getLocaleDateInfo();
    // 1 to 12; -1 when not found. Full names first (ignoring case, 30
    // characters at most); abbreviations only for names under 4 characters.
    int getMonth(const char* name) const;
    // 0 (Monday) to 6 (Sunday); -1 when not found.
    int getDay(const char* name) const;
};
