// Fixed (locale-independent) text comparisons.
#include "intl_text.h"

#include <cstddef>

namespace {
inline int foldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
} // namespace

KOS_EXTERN_C int intlStrnicmpFixed(const char* first, const char* second, unsigned count) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(first ? first : "");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(second ? second : "");
    for (unsigned i = 0; i < count; ++i) {
        int d = foldAscii(a[i]) - foldAscii(b[i]);
        if (d != 0 || a[i] == 0) return d;
    }
    return 0;
}

KOS_EXTERN_C int intlStricmpFixed(const char* first, const char* second) {
    return intlStrnicmpFixed(first, second, ~0u);
}
