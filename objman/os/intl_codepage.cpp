// Code pages through the C library's converter. The table below names, for
// each code page number this platform translates, the converter's table of
// the same code page; a number missing here (for example the Mac code pages
// the converter has no table for, or one whose table differs) is refused.
#include "intl_codepage.h"

#include <iconv.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

struct CodePageName {
    int number;
    const char* charset;    // the converter's name
    bool holdsBack = false; // a decoder that holds a letter back for a combining mark
};

// In ascending order of number.
constexpr CodePageName codePageNames[] = {
    {37, "IBM037"},
    {38, "IBM038"},
    {154, "PT154"},
    {271, "IEC_P27-1"},
    {273, "IBM273"},
    {274, "IBM274"},
    {275, "IBM275"},
    {277, "IBM277"},
    {278, "IBM278"},
    {280, "IBM280"},
    {281, "IBM281"},
    {284, "IBM284"},
    {285, "IBM285"},
    {290, "IBM290"},
    {297, "IBM297"},
    {367, "ANSI_X3.4-1968"},
    {420, "IBM420"},
    {423, "IBM423"},
    {424, "IBM424"},
    {437, "IBM437"},
    {500, "IBM500"},
    {775, "IBM775"},
    {819, "ISO-8859-1"},
    {850, "IBM850"},
    {851, "IBM851"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {868, "IBM868"},
    {869, "IBM869"},
    {870, "IBM870"},
    {871, "IBM871"},
    {874, "WINDOWS-874"},
    {880, "IBM880"},
    {891, "IBM891"},
    {903, "IBM903"},
    {904, "IBM904"},
    {905, "IBM905"},
    {918, "IBM918"},
    {932, "CP932"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},
    {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255", true},
    {1256, "WINDOWS-1256"},
    {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258", true},
    {10007, "CP10007"},
    {10017, "MAC-UK"},
    {10029, "MAC-CENTRALEUROPE"},
    {20127, "ANSI_X3.4-1968"},
    {20261, "T.61-8BIT"},
    {20866, "KOI8-R"},
    {20932, "EUC-JP"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, // visual order: the same bytes
    {28599, "ISO-8859-9"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"}, // logical order: the same bytes
    {50221, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

constexpr bool ascending() {
    for (size_t i = 1; i < std::size(codePageNames); ++i)
        if (codePageNames[i - 1].number >= codePageNames[i].number) return false;
    return true;
}
static_assert(ascending());

const CodePageName* findCodePage(int codePage) {
    for (const CodePageName& entry : codePageNames)
        if (entry.number == codePage) return &entry;
    return nullptr;
}

// Code points in the processor's own byte order.
constexpr const char* CodePoints =
    std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

iconv_t handleOf(void* handle) {
    return static_cast<iconv_t>(handle);
}

const iconv_t NoConverter = iconv_t(-1);

// Opening a converter costs far more than most texts take to convert: each
// thread keeps the last one of each direction for the next conversion.
struct ConverterCache {
    struct Slot {
        int codePage = 0;
        iconv_t handle = NoConverter;
    } slots[2]; // by direction

    ~ConverterCache() {
        for (Slot& slot : slots)
            if (slot.handle != NoConverter) iconv_close(slot.handle);
    }

    iconv_t take(int codePage, IntlCodePage::Direction direction) {
        Slot& slot = slots[direction];
        if (slot.handle == NoConverter || slot.codePage != codePage) return NoConverter;
        iconv_t handle = slot.handle;
        slot.handle = NoConverter;
        iconv(handle, nullptr, nullptr, nullptr, nullptr); // the initial shift state
        return handle;
    }

    void give(int codePage, IntlCodePage::Direction direction, iconv_t handle) {
        Slot& slot = slots[direction];
        if (slot.handle != NoConverter) iconv_close(slot.handle);
        slot.codePage = codePage;
        slot.handle = handle;
    }
};

thread_local ConverterCache converterCache;

// One converter per code page and direction, opened at first use and never
// closed: it keeps the converter's modules loaded for the process, so that
// no thread unloads a module while another loads it.
std::atomic<void*> pinnedConverters[std::size(codePageNames)][2];

iconv_t openConverter(const CodePageName& entry, IntlCodePage::Direction direction) {
    return direction == IntlCodePage::Decode ? iconv_open(CodePoints, entry.charset)
                                             : iconv_open(entry.charset, CodePoints);
}

void pinConverter(const CodePageName& entry, IntlCodePage::Direction direction) {
    std::atomic<void*>& pin = pinnedConverters[&entry - codePageNames][direction];
    if (pin.load(std::memory_order_acquire) != nullptr) return;
    iconv_t handle = openConverter(entry, direction);
    if (handle == NoConverter) return;
    void* none = nullptr;
    if (!pin.compare_exchange_strong(none, handle)) iconv_close(handle);
}

} // namespace

IntlCodePage::IntlCodePage(int codePage, Direction direction)
    : _handle(NoConverter), _error(0), _codePage(codePage), _direction(direction),
      _holdsBack(false) {
    const CodePageName* entry = findCodePage(codePage);
    if (!entry) {
        _error = EINVAL;
        return;
    }
    _holdsBack = entry->holdsBack && direction == Decode;
    iconv_t cd = converterCache.take(codePage, direction);
    if (cd == NoConverter) {
        pinConverter(*entry, direction);
        cd = openConverter(*entry, direction);
    }
    if (cd == NoConverter) {
        _error = errno != 0 ? errno : EINVAL;
        return;
    }
    _handle = cd;
}

IntlCodePage::~IntlCodePage() {
    if (_handle != NoConverter) converterCache.give(_codePage, _direction, handleOf(_handle));
}

void IntlCodePage::reset() {
    if (_handle != NoConverter) iconv(handleOf(_handle), nullptr, nullptr, nullptr, nullptr);
}

int IntlCodePage::convert(const char*& in, size_t& inBytes, char*& out, size_t& outBytes) {
    if (_handle == NoConverter) return _error;
    // The converter's interface takes a non-const input pointer; it never
    // writes through it.
    char* input = const_cast<char*>(in);
    size_t result = iconv(handleOf(_handle), &input, &inBytes, &out, &outBytes);
    in = input;
    return result == size_t(-1) ? errno : 0;
}

int IntlCodePage::decode(const unsigned char*& in, size_t& inLeft, char32_t*& out,
                         size_t& outLeft) {
    const char* input = reinterpret_cast<const char*>(in);
    char* output = reinterpret_cast<char*>(out);
    size_t outBytes = outLeft * sizeof(char32_t);
    int result = convert(input, inLeft, output, outBytes);
    // A letter held back belongs before the place that stopped the
    // conversion. These code pages have no shift state that flushing loses.
    if ((result == EILSEQ || result == EINVAL) && _holdsBack &&
        iconv(handleOf(_handle), nullptr, nullptr, &output, &outBytes) == size_t(-1))
        result = errno;
    in = reinterpret_cast<const unsigned char*>(input);
    out = reinterpret_cast<char32_t*>(output);
    outLeft = outBytes / sizeof(char32_t);
    return result;
}

int IntlCodePage::encode(const char32_t*& in, size_t& inLeft, unsigned char*& out,
                         size_t& outLeft) {
    const char* input = reinterpret_cast<const char*>(in);
    char* output = reinterpret_cast<char*>(out);
    size_t inBytes = inLeft * sizeof(char32_t);
    int result = convert(input, inBytes, output, outLeft);
    in = reinterpret_cast<const char32_t*>(input);
    inLeft = inBytes / sizeof(char32_t);
    out = reinterpret_cast<unsigned char*>(output);
    return result;
}

int IntlCodePage::finish(unsigned char*& out, size_t& outLeft) {
    if (_handle == NoConverter) return _error;
    char* output = reinterpret_cast<char*>(out);
    size_t result = iconv(handleOf(_handle), nullptr, nullptr, &output, &outLeft);
    out = reinterpret_cast<unsigned char*>(output);
    return result == size_t(-1) ? errno : 0;
}

int IntlCodePage::finish(char32_t*& out, size_t& outLeft) {
    if (_handle == NoConverter) return _error;
    char* output = reinterpret_cast<char*>(out);
    size_t outBytes = outLeft * sizeof(char32_t);
    size_t result = iconv(handleOf(_handle), nullptr, nullptr, &output, &outBytes);
    out = reinterpret_cast<char32_t*>(output);
    outLeft = outBytes / sizeof(char32_t);
    return result == size_t(-1) ? errno : 0;
}

// A lead byte is one the converter takes as the incomplete beginning of a
// character when it stands alone.
KOS_EXTERN_C int intlGetCodePageInfo(int codePage, IntlCodePageInfo* info) {
    IntlCodePage decoder(codePage, IntlCodePage::Decode);
    if (decoder.error() != 0) return decoder.error();
    bool lead[256];
    for (unsigned b = 0; b < 256; ++b) {
        decoder.reset();
        const unsigned char byte = static_cast<unsigned char>(b);
        const unsigned char* in = &byte;
        size_t inLeft = 1;
        char32_t codes[4];
        char32_t* out = codes;
        size_t outLeft = std::size(codes);
        lead[b] = decoder.decode(in, inLeft, out, outLeft) == EINVAL;
    }
    std::memset(info, 0, sizeof *info);
    for (unsigned b = 0; b < 256; ++b) {
        if (!lead[b] || (b > 0 && lead[b - 1])) continue;
        unsigned last = b;
        while (last < 255 && lead[last + 1])
            ++last;
        const unsigned at = 2 * info->leadRanges;
        if (at + 2 < sizeof info->leadBytes) { // room for the pair and the ending zero pair
            info->leadBytes[at] = uint8_t(b);
            info->leadBytes[at + 1] = uint8_t(last);
        }
        ++info->leadRanges;
    }
    return 0;
}
