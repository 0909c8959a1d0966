// Code pages of one-byte text, translated by the C library's converter
// (iconv). A code page is known by its number as the system names code pages
// (1252, 932, 28591, 65001, ...); a number the converter has no table for is
// refused with EINVAL. Which numbers this platform translates, and by which
// of the converter's tables, is decided here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kos_export.h"

// How a code page's characters begin.
struct IntlCodePageInfo {
    // Number of ranges of lead bytes (bytes that begin a character of more
    // than one byte, or a shift sequence).
    uint32_t leadRanges;
    // The first six ranges as (first, last) pairs, ended by a zero pair.
    uint8_t leadBytes[14];
};

// 0 with the code page's lead-byte ranges, or EINVAL when this platform has
// no such code page.
KOS_EXTERN_C int intlGetCodePageInfo(int codePage, IntlCodePageInfo* info);

// One conversion of a code page's text from or to code points, starting in
// the initial shift state. Not shared between threads; a shift state
// (ISO-2022, UTF-7) carries over from call to call until reset. Each thread
// keeps the converter of the last one of each direction for the next.
class KOS_EXPORT IntlCodePage {
public:
    enum Direction { Decode, Encode };

    IntlCodePage(int codePage, Direction direction);
    ~IntlCodePage();
    IntlCodePage(const IntlCodePage&) = delete;
    IntlCodePage& operator=(const IntlCodePage&) = delete;

    // 0 once open, else the platform's error (EINVAL: no such code page).
    int error() const { return _error; }
    // Back to the initial shift state.
    void reset();

    // Convert as much as fits; the pointers advance over what was taken and
    // written, the counts (bytes of text, code points) go down by as much.
    // Results: 0 when the whole input was converted; EILSEQ at a byte
    // sequence that is no character of the code page (decode) or a code
    // point it can't write (encode); EINVAL at a character cut by the end of
    // the input; E2BIG when the output is full. After EILSEQ and EINVAL the
    // input points at the offending place, the output holds every character
    // before it, and the shift state is unchanged.
    int decode(const unsigned char*& in, size_t& inLeft, char32_t*& out, size_t& outLeft);
    int encode(const char32_t*& in, size_t& inLeft, unsigned char*& out, size_t& outLeft);
    // Ends the text: an encoder writes what returns to the initial shift
    // state, a decoder the characters it holds back to see whether a
    // combining mark follows (Hebrew, Vietnamese); nothing for most code
    // pages. 0, or E2BIG.
    int finish(unsigned char*& out, size_t& outLeft);
    int finish(char32_t*& out, size_t& outLeft);

private:
    int convert(const char*& in, size_t& inBytes, char*& out, size_t& outBytes);

    void* _handle;
    int _error;
    int _codePage;
    Direction _direction;
    bool _holdsBack;
};
