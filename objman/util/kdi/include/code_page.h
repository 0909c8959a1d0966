// Code pages and character conversion between hosts.
//
// The process-wide code-page selection says how one-byte text is encoded
// when it travels between a one-byte host and a host with two- or four-byte
// characters: with no code page (0) a byte becomes the character of the
// same value and back; with one selected, the text is translated through
// that code page both ways. The code pages are those the portability
// layer's converter has (intl_codepage.h: the C library's tables); this
// build starts with UTF-8 (65001). Translated text is UTF-16 for two-byte
// hosts (a character beyond U+FFFF takes two units) and code points for
// four-byte ones. The converter decides how many bytes a character takes,
// also when untranslatable bytes are replaced one by one.
//
// Narrowing through a code page writes at most one byte per source
// character (the room the callers give): a text whose encoding needs more
// is cut before the first character that does not fit, with the code
// page's shift state ended, and reported with 5708. A character the code
// page can't hold becomes the substitute character (5706). Without a code
// page, narrowing replaces what the narrower host can't hold with the
// substitute (5706), never cuts it.
//
// Selection replaces the whole state at once: a conversion on another thread
// sees either the old selection or the new one, never a mixture, and a
// failed selection leaves the old one in force.
//
// The converters take two host data description handles, which must differ
// (callers copy when they are equal; equal handles are a contract violation).
// They read the character width (1, 2 or 4 bytes) and the character byte
// order from entry 26 of each description; a width other than those is
// refused with 5705 and nothing is written.
#pragma once

#include <cstdint>

#include "kos_export.h"

struct KDI_HostDataDescription;
struct DskParam;

// Results of the converters.
enum : int {
    KdiErrTranslationFailed = 5705,  // the code-page translation failed
    KdiErrCharactersReplaced = 5706, // characters were replaced by the substitute
    KdiErrFewerCharacters = 5707,    // translation gave fewer characters than the source held
    KdiErrMoreCharacters = 5708,     // translation gave more characters than the source held
    KdiErrReplacedAfterNul = 5710,   // a character was replaced after a NUL byte in the text
};

// Selects a code page by number; 0 selects none. False (logged with the
// platform's error, 22 for a code page it has no table for) when this
// platform cannot translate the code page; the previous selection stays.
// Every call re-reads the substitute from [KelpFontSubstutions]
// UntranslatableCharacter (a number, else the first character; default '?').
KOS_EXPORT bool kdiSetCodepage(int codePage);
// Selects by name or number text: "" or null selects none; "US-ASCII" (any
// case) restricts widened and narrowed text to 7-bit ASCII from then on and
// selects none; "CP<n>", "cp<n>" or "<n>" select n; other names are looked
// up in the character-set table (official names and aliases, any case).
KOS_EXPORT bool kdiSetCodepage(const char* name);

// External method: writes the character-set name table to the log as
// information lines; returns 0.
KOS_EXTERN_C int kdiDumpCodepageTable(DskParam* receiver, DskParam* parameter, DskParam* result);

// Converts one character, without a code page. The lengths are outputs: the
// source and the destination character sizes in bytes.
KOS_EXTERN_C int _kdiConvertCharacter(const KDI_HostDataDescription* sourceHost, const void* source,
                                      unsigned& sourceLength,
                                      const KDI_HostDataDescription* destinationHost,
                                      void* destination, unsigned& destinationLength);

// Converts a run of characters. On entry count is the number of source
// characters (source bytes for one-byte text); on return it holds the bytes
// consumed and destinationLength the bytes written. The destination must
// have room for count characters of its size. Results: 0, or 5705 to 5710
// (warnings: the text is converted with substitutes, or holds fewer or more
// characters than the source; 5705 when the converter failed).
KOS_EXTERN_C int _kdiConvertString(const KDI_HostDataDescription* sourceHost, const void* source,
                                   unsigned& count, const KDI_HostDataDescription* destinationHost,
                                   void* destination, unsigned& destinationLength);
