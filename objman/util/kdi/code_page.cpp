// Code pages and the conversion of characters between hosts.
#include "code_page.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "intl_codepage.h"
#include "intl_text.h"
#include "kdi.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_config.h"
#include "synch.h"

namespace {

// ---------------------------------------------------------------------------
// Host data descriptions

constexpr bool HostBigEndian = std::endian::native == std::endian::big;

// How a host stores its characters.
struct CharForm {
    unsigned size;  // bytes per character
    uint8_t order;  // the byte-order byte of the character entry
    bool bigEndian; // byte order of multi-byte characters
};

// A character entry that gives no byte order (3, "not applicable") stores
// multi-byte characters as the host stores its 16-bit integers.
CharForm charForm(const KDI_HostDataDescription* host) {
    const KdiTypeEntry& entry = host->types[KdiCharacter];
    CharForm form{entry.size, entry.byteOrder, HostBigEndian};
    uint8_t order = entry.byteOrder;
    if (order != KdiLittleEndian && order != KdiBigEndian) order = host->types[KdiInt16].byteOrder;
    if (order == KdiLittleEndian || order == KdiBigEndian) form.bigEndian = order == KdiBigEndian;
    return form;
}

bool supportedSize(unsigned size) {
    return size == 1 || size == 2 || size == 4;
}

// Text of two hosts whose characters look alike is copied.
bool sameForm(const CharForm& a, const CharForm& b) {
    if (a.size != b.size) return false;
    return a.size == 1 ? a.order == b.order : a.bigEndian == b.bigEndian;
}

uint32_t readCharacter(const uint8_t* p, const CharForm& form) {
    switch (form.size) {
    case 1:
        return p[0];
    case 2:
        return form.bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
    default:
        return form.bigEndian
                   ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
}

void writeCharacter(uint8_t* p, const CharForm& form, uint32_t code) {
    for (unsigned i = 0; i < form.size; ++i) {
        unsigned shift = 8 * (form.bigEndian ? form.size - 1 - i : i);
        p[i] = uint8_t(code >> shift);
    }
}

// Whether a code fits a character of the given size.
bool fits(uint32_t code, unsigned size) {
    return size == 4 || code <= (size == 1 ? 0xFFu : 0xFFFFu);
}

// Writes a code point as destination units (UTF-16 for two-byte characters,
// the code point itself for four-byte ones); returns the units. With a null
// destination it only counts them.
unsigned putCode(uint8_t* out, const CharForm& form, char32_t code) {
    if (form.size == 2 && code > 0xFFFF) {
        if (out) {
            writeCharacter(out, form, 0xD800 + ((code - 0x10000) >> 10));
            writeCharacter(out + 2, form, 0xDC00 + ((code - 0x10000) & 0x3FF));
        }
        return 2;
    }
    if (out) writeCharacter(out, form, code);
    return 1;
}

// ---------------------------------------------------------------------------
// The process-wide selection, published as one word so that a conversion
// reads a whole selection: code page (low 32 bits), untranslatable
// substitute, ASCII substitute and the ASCII restriction.

struct Selection {
    int codePage;
    uint8_t untranslatable;
    uint8_t asciiSubstitute;
    bool asciiOnly;
};

constexpr uint64_t pack(const Selection& s) {
    return uint64_t(uint32_t(s.codePage)) | uint64_t(s.untranslatable) << 32 |
           uint64_t(s.asciiSubstitute) << 40 | uint64_t(s.asciiOnly ? 1 : 0) << 48;
}

Selection unpack(uint64_t word) {
    return Selection{int(uint32_t(word)), uint8_t(word >> 32), uint8_t(word >> 40),
                     ((word >> 48) & 1) != 0};
}

// Constant-initialised, so conversions work from the library's first load.
// The one-byte text of this build is UTF-8 until a program selects otherwise.
std::atomic<uint64_t> selectionWord{pack(Selection{65001, '?', '?', false})};

Selection currentSelection() {
    return unpack(selectionWord.load(std::memory_order_acquire));
}

// Serialises selections (each reads, changes and publishes the word).
ThreadMutex__& selectionLock() {
    static ThreadMutex__ lock("kdiCodepage");
    return lock;
}

// [KelpFontSubstutions] UntranslatableCharacter: a character code, or else
// a text whose first character is taken.
uint8_t readSubstitute() {
    const char* file = getIniFileName();
    int code = getIniFileIntegerParam(file, "KelpFontSubstutions", "UntranslatableCharacter", 0,
                                      false, 0, 0x7FFFFFFF);
    if (code == 0) {
        char text[11];
        getIniFileStringParam(file, "KelpFontSubstutions", "UntranslatableCharacter", "?", false,
                              text, sizeof text);
        code = static_cast<unsigned char>(text[0]);
    }
    return uint8_t(code);
}

// Selects a code page (and, when asked, the ASCII restriction) as one step.
// A failed selection keeps the code page in force; the substitutes are
// refreshed either way.
bool selectCodePage(int codePage, bool restrictToAscii) {
    uint8_t substitute = readSubstitute();
    int error = 0;
    bool tooManyRanges = false;
    {
        KosLockGuard<ThreadMutex__> guard(selectionLock());
        Selection next = currentSelection();
        next.untranslatable = next.asciiSubstitute = substitute;
        if (restrictToAscii) next.asciiOnly = true;
        if (codePage != next.codePage && codePage != 0) {
            IntlCodePageInfo info;
            error = intlGetCodePageInfo(codePage, &info);
            tooManyRanges = error == 0 && info.leadRanges > 3;
        }
        if (error == 0 && !tooManyRanges) next.codePage = codePage;
        selectionWord.store(pack(next), std::memory_order_release);
    }
    if (error != 0) {
        komLog("kdiSetCodepage: Invalid codepage specified %d, error %d", codePage, error);
        return false;
    }
    if (tooManyRanges) {
        komLog("kdiSetCodepage: Codepage %d has more than 3 'lead ranges', not supported",
               codePage);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The character-set name table.

struct CharsetName {
    uint16_t mib;
    uint16_t codePage;
    const char* name;
    const char* aliases[10];
};

#include "tables/charset_names.inc"

constexpr unsigned CharsetNameCount = sizeof charsetNames / sizeof charsetNames[0];

int codePageOfName(const char* name) {
    for (const CharsetName& row : charsetNames) {
        bool match = intlStricmpFixed(row.name, name) == 0;
        for (const char* alias : row.aliases) {
            if (match || !alias) break;
            match = intlStricmpFixed(alias, name) == 0;
        }
        if (match) return row.codePage;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Conversions

void logUnsupportedSize(const char* operation, unsigned sourceSize, unsigned destinationSize) {
    komLog("%s: unsupported Character size (%u, %u)", operation, sourceSize, destinationSize);
}

// One character between two forms; 0, or 5706 when the destination cannot
// hold it and the substitute was written.
int convertOne(const uint8_t* source, const CharForm& from, uint8_t* destination,
               const CharForm& to, uint8_t substitute) {
    uint32_t code = readCharacter(source, from);
    if (fits(code, to.size)) {
        writeCharacter(destination, to, code);
        return 0;
    }
    writeCharacter(destination, to, substitute);
    return KdiErrCharactersReplaced;
}

int translationFailed(int codePage, int error) {
    komLog("_kdiConvertString: Locale codepage conversion from %d failed, error %d", codePage,
           error);
    return KdiErrTranslationFailed;
}

// Code points decoded per call of the converter.
constexpr size_t DecodeChunk = 64;

// One-byte text through the selected code page into n destination units at
// most. count and destinationLength as _kdiConvertString reports them.
int translate(const Selection& selection, const uint8_t* source, unsigned n, const CharForm& to,
              uint8_t* destination, unsigned& count, unsigned& destinationLength) {
    IntlCodePage decoder(selection.codePage, IntlCodePage::Decode);
    if (decoder.error() != 0) return translationFailed(selection.codePage, decoder.error());
    count = n;

    // The whole text, refused at its first byte that is no character. Past
    // the room of n units only count (the caller learns the need).
    unsigned units = 0;
    const uint8_t* in = source;
    size_t left = n;
    int status;
    do {
        char32_t codes[DecodeChunk];
        char32_t* out = codes;
        size_t room = DecodeChunk;
        status = decoder.decode(in, left, out, room);
        if (status == 0) status = decoder.finish(out, room); // what it holds back
        for (const char32_t* code = codes; code < out; ++code) {
            unsigned need = putCode(nullptr, to, *code);
            putCode(units + need <= n ? destination + size_t(units) * to.size : nullptr, to, *code);
            units += need;
        }
    } while (status == E2BIG);
    if (status == 0) {
        destinationLength = units * to.size;
        if (units == n) return 0;
        return units < n ? KdiErrFewerCharacters : KdiErrMoreCharacters;
    }
    if (status != EILSEQ && status != EINVAL) return translationFailed(selection.codePage, status);

    // Character by character: what can't be translated (or is cut by the
    // end of the text) becomes the substitute and takes one byte. The
    // converter decides how many bytes a character takes.
    decoder.reset();
    int result = 0;
    bool nulSeen = false;
    units = 0;
    in = source;
    left = n;
    for (bool full = false; !full;) {
        char32_t codes[DecodeChunk];
        char32_t* out = codes;
        size_t room = DecodeChunk;
        status = decoder.decode(in, left, out, room);
        if (status == 0) status = decoder.finish(out, room);
        for (const char32_t* code = codes; code < out && !full; ++code) {
            unsigned need = putCode(nullptr, to, *code);
            full = units + need > n;
            if (full) break;
            putCode(destination + size_t(units) * to.size, to, *code);
            units += need;
            if (*code == 0) nulSeen = true;
        }
        if (full) break;
        if (status == EILSEQ || status == EINVAL) {
            if (units + 1 > n) break;
            writeCharacter(destination + size_t(units) * to.size, to, selection.untranslatable);
            ++units;
            ++in;
            --left;
            if (result == 0) result = nulSeen ? KdiErrReplacedAfterNul : KdiErrCharactersReplaced;
        } else if (status != E2BIG) {
            break; // the end, or another failure that ends the loop early
        }
    }
    destinationLength = units * to.size;
    return result;
}

// The next character of wide text: its code point and the units it takes;
// false for a unit that is no character (a lone surrogate, a value beyond
// U+10FFFF).
bool nextWideCharacter(const uint8_t* source, unsigned units, unsigned at, const CharForm& from,
                       char32_t& code, unsigned& taken) {
    uint32_t unit = readCharacter(source + size_t(at) * from.size, from);
    taken = 1;
    code = unit;
    if (from.size == 2 && unit >= 0xD800 && unit <= 0xDBFF && at + 1 < units) {
        uint32_t low = readCharacter(source + size_t(at + 1) * from.size, from);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            taken = 2;
            return true;
        }
    }
    return unit <= 0x10FFFF && (unit < 0xD800 || unit > 0xDFFF);
}

// Encodes one code point; what the code page can't write becomes the
// substitute character (its byte value as a code point), and where even
// that can't be written, the substitute byte itself. Returns the bytes, 0
// on a failure of the converter (status set).
unsigned encodeOne(IntlCodePage& encoder, char32_t code, uint8_t substitute, uint8_t* bytes,
                   size_t room, bool& replaced, int& status) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const char32_t* in = &code;
        size_t left = 1;
        uint8_t* out = bytes;
        size_t outLeft = room;
        status = encoder.encode(in, left, out, outLeft);
        if (status == 0) return unsigned(out - bytes);
        if (status != EILSEQ) return 0;
        replaced = true;
        code = substitute;
    }
    status = 0;
    bytes[0] = substitute;
    return 1;
}

struct Narrowed {
    unsigned chars = 0; // source characters taken
    unsigned units = 0; // source units taken
    unsigned bytes = 0; // bytes written
    bool cut = false;   // a character did not fit (the shift state may be off)
    bool replaced = false;
    bool nulBeforeReplacement = false;
    int status = 0; // a failure of the converter; E2BIG: the closing did not fit
};

// Wide text through the code page into room bytes: at most limit characters,
// each whole, then the sequence that ends the shift state. With a null
// destination it only measures.
Narrowed narrowInto(IntlCodePage& encoder, const Selection& selection, const uint8_t* source,
                    unsigned n, const CharForm& from, uint8_t* destination, unsigned room,
                    unsigned limit) {
    Narrowed r;
    encoder.reset();
    bool nulSeen = false;
    for (; r.units < n && r.chars < limit; ++r.chars) {
        char32_t code;
        unsigned taken;
        bool replaced = false;
        if (!nextWideCharacter(source, n, r.units, from, code, taken)) {
            code = selection.untranslatable;
            replaced = true;
        } else if (selection.asciiOnly && code > 0x7F) {
            code = selection.asciiSubstitute;
            replaced = true;
        }
        uint8_t bytes[32];
        unsigned length = encodeOne(encoder, code, selection.untranslatable, bytes, sizeof bytes,
                                    replaced, r.status);
        if (r.status != 0) return r;
        if (r.bytes + length > room) {
            r.cut = true;
            return r;
        }
        if (destination) std::memcpy(destination + r.bytes, bytes, length);
        r.bytes += length;
        r.units += taken;
        if (replaced && !r.replaced) {
            r.replaced = true;
            r.nulBeforeReplacement = nulSeen;
        }
        if (code == 0) nulSeen = true;
    }
    uint8_t closing[32];
    uint8_t* out = closing;
    size_t outLeft = sizeof closing;
    r.status = encoder.finish(out, outLeft);
    if (r.status != 0) return r;
    const unsigned length = unsigned(out - closing);
    if (r.bytes + length > room) {
        r.status = E2BIG;
        return r;
    }
    if (destination) std::memcpy(destination + r.bytes, closing, length);
    r.bytes += length;
    return r;
}

// Two- or four-byte text through the selected code page into at most n
// bytes (the room of n one-byte characters). A text that needs more is cut
// before the first character that does not fit (5708).
int narrow(const Selection& selection, const uint8_t* source, unsigned n, const CharForm& from,
           uint8_t* destination, unsigned& count, unsigned& destinationLength) {
    IntlCodePage encoder(selection.codePage, IntlCodePage::Encode);
    if (encoder.error() != 0) return translationFailed(selection.codePage, encoder.error());
    // Measured first, so that nothing is written past what is reported.
    Narrowed r = narrowInto(encoder, selection, source, n, from, nullptr, n, UINT_MAX);
    const bool cut = r.cut || r.status == E2BIG;
    // Again with the characters that fit, so that the shift state is theirs;
    // then fewer while the closing sequence does not fit.
    if (r.cut) r = narrowInto(encoder, selection, source, n, from, nullptr, n, r.chars);
    while (r.status == E2BIG && r.chars > 0)
        r = narrowInto(encoder, selection, source, n, from, nullptr, n, r.chars - 1);
    if (r.status == E2BIG) { // not even an empty text fits (a code page with a header)
        count = destinationLength = 0;
        return KdiErrMoreCharacters;
    }
    if (r.status == 0) r = narrowInto(encoder, selection, source, n, from, destination, n, r.chars);
    if (r.status != 0) return translationFailed(selection.codePage, r.status);
    count = r.units * from.size;
    destinationLength = r.bytes;
    if (cut) return KdiErrMoreCharacters;
    if (r.replaced)
        return r.nulBeforeReplacement ? KdiErrReplacedAfterNul : KdiErrCharactersReplaced;
    return r.bytes < n ? KdiErrFewerCharacters : 0;
}

} // namespace

bool kdiSetCodepage(int codePage) {
    return selectCodePage(codePage, false);
}

bool kdiSetCodepage(const char* name) {
    if (!name || !*name) return selectCodePage(0, false);
    if (intlStricmpFixed(name, "US-ASCII") == 0) return selectCodePage(0, true);
    const char* digits = name;
    if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p')) digits += 2;
    long number = std::strtol(digits, nullptr, 10);
    int codePage = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : int(number);
    if (codePage == 0) codePage = codePageOfName(name);
    if (codePage == 0) {
        komLog("kdiSetCodepage: Invalid codepage specified %s, unable to convert to Windows "
               "CodePage number",
               name);
        return false;
    }
    return selectCodePage(codePage, false);
}

int kdiDumpCodepageTable(DskParam*, DskParam*, DskParam*) {
    komInfo("kdiDumpCodepageTable: Dumping contents of code page number/name mappings table");
    komInfo(
        "  MIB#  Codepage  ___________________Official name  ________________________Alias(es)");
    for (const CharsetName& row : charsetNames) {
        komInfo(" %5d     %5d  %32.32s  %32.32s", row.mib, row.codePage, row.name,
                row.aliases[0] ? row.aliases[0] : "");
        for (unsigned i = 1; i < 10 && row.aliases[i]; ++i)
            komInfo("%52s%32.32s", "", row.aliases[i]);
    }
    komLog("kdiDumpCodepageTable: Dumped %d entries", int(CharsetNameCount));
    return 0;
}

int _kdiConvertCharacter(const KDI_HostDataDescription* sourceHost, const void* source,
                         unsigned& sourceLength, const KDI_HostDataDescription* destinationHost,
                         void* destination, unsigned& destinationLength) {
    KOS_PRECONDITION(sourceHost && destinationHost && sourceHost != destinationHost);
    CharForm from = charForm(sourceHost), to = charForm(destinationHost);
    sourceLength = destinationLength = 0;
    if (!supportedSize(from.size) || !supportedSize(to.size)) {
        logUnsupportedSize("_kdiConvertCharacter", from.size, to.size);
        return KdiErrTranslationFailed;
    }
    sourceLength = from.size;
    destinationLength = to.size;
    return convertOne(static_cast<const uint8_t*>(source), from, static_cast<uint8_t*>(destination),
                      to, currentSelection().untranslatable);
}

int _kdiConvertString(const KDI_HostDataDescription* sourceHost, const void* source,
                      unsigned& count, const KDI_HostDataDescription* destinationHost,
                      void* destination, unsigned& destinationLength) {
    KOS_PRECONDITION(sourceHost && destinationHost && sourceHost != destinationHost);
    CharForm from = charForm(sourceHost), to = charForm(destinationHost);
    const unsigned n = count;
    count = destinationLength = 0;
    if (!supportedSize(from.size) || !supportedSize(to.size)) {
        logUnsupportedSize("_kdiConvertString", from.size, to.size);
        return KdiErrTranslationFailed;
    }
    if (sameForm(from, to)) {
        if (n) std::memcpy(destination, source, size_t(n) * from.size);
        count = destinationLength = n * from.size;
        return 0;
    }
    if (n == 0) return 0;

    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    const Selection selection = currentSelection();
    if (selection.codePage != 0 && from.size == 1 && to.size > 1)
        return translate(selection, in, n, to, out, count, destinationLength);
    if (selection.codePage != 0 && from.size > 1 && to.size == 1)
        return narrow(selection, in, n, from, out, count, destinationLength);

    int result = 0;
    bool asciiReplaced = false;
    for (unsigned i = 0; i < n; ++i) {
        uint8_t* at = out + size_t(i) * to.size;
        if (convertOne(in + size_t(i) * from.size, from, at, to, selection.untranslatable) != 0)
            result = KdiErrCharactersReplaced;
        if (selection.asciiOnly && readCharacter(at, to) > 0x7F) {
            writeCharacter(at, to, selection.asciiSubstitute);
            asciiReplaced = true;
        }
    }
    count = n * from.size;
    destinationLength = n * to.size;
    return asciiReplaced ? KdiErrCharactersReplaced : result;
}
