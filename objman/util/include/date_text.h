// Texts of the language's Date, Time and TimeStamp values for the whole
// system: the display forms of logs, dumps and cell texts, the literal forms
// that read back exactly, parsers for user input (a fixed English form and a
// form that follows the calling thread's locale), English month and day
// names, byte counts with binary suffixes (K, M, G, T, P) and the node's
// locale.
//
// Values: a date is a julian day number (1970-01-01 is 2440588), 0 for no
// date; a time is milliseconds since midnight, 0 to 86399999. All ones
// (KOS_INVALID_DATE, KOS_INVALID_TIME) marks an invalid value.
//
// Buffers are the caller's: the formatting functions write at most
// DateTextSize bytes (the nul included), which holds every form of any
// value. A null text is read as an empty one.
//
// Everything is re-entrant; getCurrentLocaleId reads its setting once per
// process.
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "kos_date.h"
#include "kos_export.h"

constexpr unsigned DateTextSize = 32;

// The locale id of "TRUE" in [KelpClient] SingleLocaleNode.
constexpr uint32_t SingleLocaleNodeLocaleId = 5129;

// ---- parts and names -----------------------------------------------------------

KOS_EXPORT int getDayOfMonth(DskDate date);
KOS_EXPORT int getMonth(DskDate date);
KOS_EXPORT int getYear(DskDate date);

// "January" to "December" (1 to 12), "Monday" to "Sunday" (1 to 7); null
// outside the range. English, whatever the locale.
KOS_EXPORT const char* getMonthName(int month);
KOS_EXPORT const char* getDayName(int day);
// The month name of a date; null for a date whose month is not 1 to 12.
KOS_EXPORT const char* getDateMonthName(DskDate date);
// The day name of index (date mod 7) + 1: a date divisible by 7 is a Monday.
KOS_EXPORT const char* getDateDayName(DskDate date);

// The current local date and time; returns 0.
KOS_EXPORT int getCurrentDateTime(DskTimeStamp* stamp);

// From seconds since 1970-01-01: time (seconds mod 86400) x 1000, date
// seconds div 86400 + 2440588; 0 seconds give date 0 (no date).
KOS_EXPORT void timeToDskTimeStamp(uint32_t seconds, DskTimeStamp& stamp);

// ---- display and literal forms ---------------------------------------------

// "05 March 2004"; "" for 0; "*invalid*" for an invalid date.
KOS_EXPORT char* formatDate(DskDate date, char* buffer);
// "14:30:00" (milliseconds dropped, hours not limited to 23); "*invalid*".
KOS_EXPORT char* formatTime(DskTime time, char* buffer);
// "05 March 2004, 14:30:00"; the time alone for date 0; "*invalid*" when a
// field is invalid or the time is a day or more.
KOS_EXPORT char* formatTimeStamp(const DskTimeStamp& stamp, char* buffer);

// "2004:03:05"
KOS_EXPORT char* literalFormatDate(DskDate date, char* buffer);
// "14:30:00.250", or "14:30:00" when the milliseconds are 0.
KOS_EXPORT char* literalFormatTime(DskTime time, char* buffer);
// "2004:03:05:14:30:00.250"; the literal time alone for date 0.
KOS_EXPORT char* literalFormatTimeStamp(DskTimeStamp stamp, char* buffer);

// ---- parsers -----------------------------------------------------------------

// A date in the fixed form: day month year, month day year or year month
// day (year first when it has four digits or is followed by ":"), numbers or
// English month names (full, or three letters), any separators; a one- or
// two-digit year is expanded (kosGetYearGivenYY). "" gives 0; anything else
// that is not a date (blanks only, trailing text, no such day) gives
// KOS_INVALID_DATE.
KOS_EXPORT DskDate extractDate(const char* text);
// "h:m[:s[.ms]]" with any separators; milliseconds as written (".5" is 5).
// Invalid: empty text, minutes or seconds of 60 or more, a day or more,
// trailing text.
KOS_EXPORT DskTime extractTime(const char* text);
// A date, then an optional time (time 0 when absent); "" gives date 0 and
// time 0. Trailing text, or a date that is not valid, makes both fields
// invalid. Returns stamp.
KOS_EXPORT DskTimeStamp& extractDateTime(const char* text, DskTimeStamp& stamp);
// A date in the calling thread's locale: its date order and separator, its
// month names, a leading day name skipped; with the Thai Buddhist calendar
// the year is converted. "" gives 0, invalid texts KOS_INVALID_DATE.
KOS_EXPORT DskDate extractDateForCurrentLocale(const char* text);
// extractDateTime with the locale's date form.
KOS_EXPORT DskTimeStamp& extractDateTimeForCurrentLocale(const char* text, DskTimeStamp& stamp);

// ---- byte counts -------------------------------------------------------------

// "<number>[.<digits>][suffix]": the number (32 bits unsigned) times the
// suffix's multiplier (none, B: 1; K: 2^10; M: 2^20; G: 2^30; T: 2^40; P:
// 2^50; either case), all ones when the product does not fit 64 bits. A
// number too large for 32 bits (taken as 4294967295), a decimal point
// (the digits behind it dropped) or an unknown suffix (taken as 1) is
// logged and gives 1002; otherwise 0. value is always written.
KOS_EXPORT int stringToInteger64(const char* text, uint64_t& value);
// The value divided by 1024 while it is a non-zero multiple of it, at most
// five times, with the suffix of the count ("1M" for 1048576, "1536" for
// 1536). Returns buffer.
KOS_EXPORT char* integer64ToMetricString(uint64_t value, char* buffer);

// ---- locale ------------------------------------------------------------------

// [KelpClient] SingleLocaleNode, read on the first call: "TRUE" (any case)
// gives 5129, a decimal number that number; when that is 0 (also for an
// empty or non-numeric value), the calling thread's locale id.
KOS_EXPORT uint32_t getCurrentLocaleId();
