// Locale-aware and fixed text services: conversion between the encodings the
// system stores and transmits, number formatting and parsing in the user's
// locale or in the fixed form (always a point as decimal separator), a
// restricted numeric scanner, case-insensitive comparisons, bounded
// formatting, console output and the character classes of the parsers.
//
// The process code page ("ANSI") of this build is UTF-8. All functions may be
// called from any thread; the locale forms follow the calling thread's
// current locale (uselocale, else the process locale), the fixed forms never
// depend on a locale.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kos_export.h"

#define INTL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// ---------------------------------------------------------------------------
// Encodings and their conversion

enum IntlStringFormat : int {
    IntlBinary = 1,
    IntlAnsi = 2,          // the process code page (UTF-8)
    IntlNativeUnicode = 3, // taken as IntlUtf16LE
    IntlUtf16BE = 5,
    IntlUtf16LE = 6,
    IntlUtf7 = 7,
    IntlUtf8 = 8,
    IntlUtf32BE = 9,
    IntlUtf32LE = 10,
};

// Error numbers of the conversions.
enum : int {
    IntlErrUnsupported = 87,   // a pair of formats that can't be converted
    IntlErrFromUnicode = 1416, // invalid UTF-16 or UTF-32 source text
    IntlErrNoMapping = 1417,   // invalid text in the process code page
    IntlErrInvalidUtf = 1418,  // invalid UTF-8 or UTF-7 source text
};

// Converts a text between two formats; returns 0 or an error number.
// Counts are in the format's units: bytes for ANSI and UTF-7, 16-bit units
// for UTF-16 and Binary, 32-bit units for UTF-32, whole characters for
// UTF-8. On entry: sourceChars limits the conversion (for UTF-8, 0 means no
// limit); sourceBytes limits the bytes read (0: a UTF-8 source ends after its
// nul character; other sources take sourceChars units); targetBytes is the
// target's capacity. On return the four counts tell what was read and
// written; after an error they tell how far the conversion went. The
// conversion stops, with 0, before a character that would not fit whole.
// Characters beyond U+FFFF become surrogate pairs in UTF-16 and UTF-7; a
// pair is never split. Same-format copies of fixed-unit formats copy units
// as they are; every other pair is decoded and validated.
KOS_EXTERN_C int intlConvertString(IntlStringFormat sourceFormat, uint32_t& sourceChars,
                                   uint32_t& sourceBytes, const void* source,
                                   IntlStringFormat targetFormat, uint32_t& targetChars,
                                   uint32_t& targetBytes, void* target);

// The name of a format ("UTF8", ...); "Unknown" for other values.
KOS_EXTERN_C const char* intlCCSFormatAsString(int format);

// Nul-terminated texts between UTF-16 (host order) and the process code
// page. Return the count written including the terminator; 0 when an
// argument is null, the text is invalid or the buffer is too small (the
// buffer then holds an empty text when it has room for one).
KOS_EXTERN_C uint32_t intlUnicodeToCString(const char16_t* text, char* buffer, uint32_t size);
KOS_EXTERN_C uint32_t intlCStringToUnicode(const char* text, char16_t* buffer, uint32_t size);
// Bytes that always hold the text converted by intlUnicodeToCString:
// (units including the terminator) * intlGetMaxCharSize(); 0 for null.
KOS_EXTERN_C uint32_t intlGetRequiredCStringSize(const char16_t* text);
// The longest character of the process code page in bytes (4).
KOS_EXTERN_C uint32_t intlGetMaxCharSize();
// The OS's test whether bytes look like UTF-16 text (zero-extended ASCII or
// statistics, each in both byte orders).
KOS_EXTERN_C bool intlIsTextUnicode(const void* bytes, uint32_t size);

// ---------------------------------------------------------------------------
// Numbers

// Writes value into buffer (size bytes, always terminated, cut to size - 1
// characters) and returns buffer; null for a null buffer, size < 1 or
// decimals < 0. decimals > 0: that many decimals. decimals 0: the short form
// (6 significant digits for float, 15 for double, 18 for long double) with
// an exponent written out in plain digits where that fits. The plain forms
// use the calling thread's locale; the Fixed forms always a point.
KOS_EXTERN_C char* intlFloatToString(char* buffer, int size, float value, int decimals);
KOS_EXTERN_C char* intlDoubleToString(char* buffer, int size, double value, int decimals);
KOS_EXTERN_C char* intlLDoubleToString(char* buffer, int size, long double value, int decimals);
KOS_EXTERN_C char* intlFloatToStringFixed(char* buffer, int size, float value, int decimals);
KOS_EXTERN_C char* intlDoubleToStringFixed(char* buffer, int size, double value, int decimals);
KOS_EXTERN_C char* intlLDoubleToStringFixed(char* buffer, int size, long double value,
                                            int decimals);
// Parses a number written with a point, whatever the locale; 0 for null.
KOS_EXTERN_C double intlStringToDoubleFixed(const char* text);

// Walks format and text together: a format character other than "%" must
// equal the text character; "%d", "%u" store 32-bit values (also with "l"),
// "%hd", "%hu" 16-bit values, read in decimal (leading blanks skipped).
// A value beyond the width's range is stored as the nearest limit. Returns
// the number of values stored; any other conversion is logged and gives 0.
// Note: "%ld" and "%lu" take int32_t* and uint32_t*, not long*.
KOS_EXTERN_C int intlSscanNumeric(const char* text, const char* format, ...);

// ---------------------------------------------------------------------------
// Formatting and console output

// Formats into at most size bytes, always terminated. Returns the count
// written without the terminator; -1 when the text was cut (or size is 0);
// 0 when buffer or format is null.
KOS_EXTERN_C int intlSnprintf(char* buffer, size_t size, const char* format, ...) INTL_PRINTF(3, 4);
KOS_EXTERN_C int intlVsnprintf(char* buffer, size_t size, const char* format, va_list args);

// Formats into a character array, bounded by its size (see intlSnprintf).
// A plain pointer has no known size: use intlSnprintf for it.
template <size_t N>
inline int intlSprintf(char (&buffer)[N], const char* format, ...) INTL_PRINTF(2, 3);
template <size_t N> inline int intlSprintf(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = intlVsnprintf(buffer, N, format, args);
    va_end(args);
    return n;
}

// Formats into 10240 characters (cut, always terminated) and writes the text
// to standard output or standard error. Both return the count written.
KOS_EXTERN_C int intlDisplayMessage(const char* format, ...) INTL_PRINTF(1, 2);
KOS_EXTERN_C int intlDisplayErrorMessage(const char* format, ...) INTL_PRINTF(1, 2);

// ---------------------------------------------------------------------------
// Comparison and case

// Locale-independent, ignoring case: "@", "A" to "Z" and the Latin-1
// capitals (bytes 192 to 222 but 215) count as their small forms (bit 0x20);
// bytes compare unsigned. Names and keys are compared with it.
KOS_EXTERN_C int intlStricmpFixed(const char* first, const char* second);
// The same over at most count bytes.
KOS_EXTERN_C int intlStrnicmpFixed(const char* first, const char* second, unsigned count);
// Only "A" to "Z" are lowered; bytes compare as signed characters.
KOS_EXTERN_C int intlLegacyStricmp(const char* first, const char* second);
// Ignoring case in the calling thread's locale, over at most count bytes of
// each text; -1, 0 or 1.
KOS_EXTERN_C int intlStrnicmp(const char* first, const char* second, uint32_t count);
// In the given locale (see intlGetDefaultLocaleId); a negative length means
// up to the nul. -1, 0 or 1.
KOS_EXTERN_C int intlCompareString(uint32_t localeId, bool ignoreCase, const char* first,
                                   int firstLength, const char* second, int secondLength);
// A process-code-page text against a UTF-8 text, byte by byte (signed);
// invalid UTF-8 is logged and gives -1.
KOS_EXTERN_C int intlStrcmpNativeUTF8(const char* native, const char* utf8);

// In place; return the text. Only "a" to "z" / "A" to "Z" change.
KOS_EXTERN_C char* intlStruprFixed(char* text);
KOS_EXTERN_C char* intlStrlwrFixed(char* text);
// Reverses the bytes of a text in place.
KOS_EXTERN_C char* intlStrrev(char* text);

// ---------------------------------------------------------------------------
// Character classes of the number, date and time parsers (one byte of the
// UTF-8 process code page). Letters are "A" to "Z", "a" to "z" and every
// byte above 127 (a part of a non-ASCII character, so that words keep their
// accented letters); digits are "0" to "9". Nothing depends on the locale.

KOS_EXTERN_C bool intlIsCharAlpha(char c);
KOS_EXTERN_C bool intlIsCharAlphaNumeric(char c);

// ---------------------------------------------------------------------------
// Locales. A locale id is the classic 32-bit number (language in the low 10
// bits, sub-language above it: 0x0409 en-US, 0x0407 de-DE). Ids map to the
// POSIX locales "<language>_<TERRITORY>.UTF-8"; 0, 0x0400 and 0x0800 mean
// the user's default, 0x007F the invariant ("C") locale.

// Sets the process locale to the user's default (the environment); 0.
KOS_EXTERN_C int nlsInitialise();
// The id of the user's default locale (LC_ALL, else LANG); 0x0409 for "C"
// and for names not known.
KOS_EXTERN_C uint32_t intlGetDefaultLocaleId();
// Whether the locale's language is known.
KOS_EXTERN_C bool intlIsValidLocaleId(uint32_t localeId);
// The id of a POSIX locale name ("de_DE.UTF-8", "fr_CA"); 0x0409 for "C",
// "POSIX" and names not known.
KOS_EXTERN_C uint32_t intlLocaleIdFromName(const char* name);
// The POSIX name of an id ("de_DE.UTF-8"); false (buffer empty) when the
// language is not known or the buffer too small.
KOS_EXTERN_C bool intlLocaleNameFromId(uint32_t localeId, char* buffer, uint32_t size);
