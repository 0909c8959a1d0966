// Code pages and the conversion of characters between hosts.
#include "code_page.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// ---------------------------------------------------------------------------
// The code pages this platform translates. Their decoding follows the C
// library's iconv ("WINDOWS-1252", "CP932", "UTF-8").

constexpr uint16_t NoCharacter = 0xFFFF;

#include "tables/cp932_table.inc"

// Windows-1252: Latin-1 but for 0x80-0x9F.
const uint16_t cp1252High[32] = {
    0x20AC,      NoCharacter, 0x201A, 0x0192, 0x201E, 0x2026,      0x2020, 0x2021,
    0x02C6,      0x2030,      0x0160, 0x2039, 0x0152, NoCharacter, 0x017D, NoCharacter,
    NoCharacter, 0x2018,      0x2019, 0x201C, 0x201D, 0x2022,      0x2013, 0x2014,
    0x02DC,      0x2122,      0x0161, 0x203A, 0x0153, NoCharacter, 0x017E, 0x0178,
};

enum class Encoding { Windows1252, DoubleByte932, Utf8 };

struct CodePageTable {
    int number;
    Encoding encoding;
    // Lead-byte ranges as (first, last) pairs, ended by a zero pair; room for
    // as many as the platform's code-page information carries.
    uint8_t leadBytes[12];
};

const CodePageTable codePageTables[] = {
    {1252, Encoding::Windows1252, {}},
    {932, Encoding::DoubleByte932, {0x81, 0x9F, 0xE0, 0xFC}},
    {65001, Encoding::Utf8, {}},
};

const CodePageTable* findCodePage(int number) {
    for (const CodePageTable& table : codePageTables)
        if (table.number == number) return &table;
    return nullptr;
}

// The length of a UTF-8 sequence from its first byte; 0 for a byte that
// starts none.
unsigned utf8Length(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool isLeadByte(const CodePageTable& table, uint8_t byte) {
    for (unsigned i = 0; i + 1 < sizeof table.leadBytes && table.leadBytes[i]; i += 2)
        if (byte >= table.leadBytes[i] && byte <= table.leadBytes[i + 1]) return true;
    return false;
}

// Decodes the character at p (avail bytes there): the bytes it takes, with
// its code point; 0 when those bytes are no character of the code page.
unsigned decodeCharacter(const CodePageTable& table, const uint8_t* p, unsigned avail,
                         char32_t& code) {
    if (avail == 0) return 0;
    switch (table.encoding) {
    case Encoding::Windows1252: {
        uint16_t value = p[0] >= 0x80 && p[0] < 0xA0 ? cp1252High[p[0] - 0x80] : p[0];
        if (value == NoCharacter) return 0;
        code = value;
        return 1;
    }
    case Encoding::DoubleByte932: {
        if (!isLeadByte(table, p[0])) {
            if (cp932Single[p[0]] == NoCharacter) return 0;
            code = cp932Single[p[0]];
            return 1;
        }
        if (avail < 2 || p[1] < 0x40 || p[1] > 0xFC) return 0;
        unsigned lead = p[0] <= 0x9F ? p[0] - 0x81u : p[0] - 0xE0u + 31;
        uint16_t value = cp932Double[lead * 189 + (p[1] - 0x40u)];
        if (value == NoCharacter) return 0;
        code = value;
        return 2;
    }
    case Encoding::Utf8: {
        unsigned length = utf8Length(p[0]);
        if (length == 0 || length > avail) return 0;
        uint32_t sourceChars = 0, sourceBytes = length, targetChars = 0, targetBytes = 4;
        unsigned char out[4];
        if (intlConvertString(IntlUtf8, sourceChars, sourceBytes, p, IntlUtf32LE, targetChars,
                              targetBytes, out) != 0 ||
            sourceBytes != length || targetBytes != 4)
            return 0;
        code = char32_t(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
        return length;
    }
    }
    return 0;
}

// The bytes that the character-by-character translation takes as one
// character at p: a pair from a lead byte when a second byte remains, a
// whole UTF-8 sequence when it is all there, else one byte.
unsigned characterLength(const CodePageTable& table, const uint8_t* p, unsigned avail) {
    if (table.encoding == Encoding::Utf8) {
        unsigned length = utf8Length(p[0]);
        return length != 0 && length <= avail ? length : 1;
    }
    return isLeadByte(table, p[0]) && avail >= 2 ? 2 : 1;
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
            const CodePageTable* table = findCodePage(codePage);
            if (!table)
                error = EINVAL;
            else if (table->leadBytes[6] != 0)
                tooManyRanges = true;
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

// One-byte text through the selected code page into n destination units at
// most. count and destinationLength as _kdiConvertString reports them.
int translate(const Selection& selection, const uint8_t* source, unsigned n, const CharForm& to,
              uint8_t* destination, unsigned& count, unsigned& destinationLength) {
    const CodePageTable* table = findCodePage(selection.codePage);
    if (!table) {
        komLog("_kdiConvertString: Locale codepage conversion from %d failed, error %d",
               selection.codePage, EINVAL);
        return KdiErrTranslationFailed;
    }
    count = n;

    // The whole text, refused at its first byte that is no character.
    unsigned units = 0, position = 0;
    while (position < n) {
        char32_t code;
        unsigned length = decodeCharacter(*table, source + position, n - position, code);
        if (length == 0) break;
        unsigned need = putCode(nullptr, to, code);
        // Past the room of n units only count (the caller learns the need).
        putCode(units + need <= n ? destination + size_t(units) * to.size : nullptr, to, code);
        units += need;
        position += length;
    }
    if (position == n) {
        destinationLength = units * to.size;
        if (units == n) return 0;
        return units < n ? KdiErrFewerCharacters : KdiErrMoreCharacters;
    }

    // Character by character: what can't be translated becomes the
    // substitute and takes one byte.
    int result = 0;
    bool nulSeen = false;
    units = 0;
    position = 0;
    while (position < n) {
        unsigned length = characterLength(*table, source + position, n - position);
        char32_t code;
        if (decodeCharacter(*table, source + position, length, code) == length) {
            unsigned need = putCode(nullptr, to, code);
            if (units + need > n) break;
            putCode(destination + size_t(units) * to.size, to, code);
            units += need;
            position += length;
            if (code == 0) nulSeen = true;
        } else {
            if (units + 1 > n) break;
            writeCharacter(destination + size_t(units) * to.size, to, selection.untranslatable);
            ++units;
            ++position;
            if (result == 0) result = nulSeen ? KdiErrReplacedAfterNul : KdiErrCharactersReplaced;
        }
    }
    destinationLength = units * to.size;
    return result;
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
