#include "entry/entry_texts.h"

#include <cstring>

#include "kom_errors.h"
#include "kom_params.h"

namespace kom_entry {

int cellText(const DskParam* cell, std::string& text) {
    const char* characters = nullptr;
    uint32_t length = 0;
    if (int rc = paramGetString(cell, characters, length)) return rc;
    text.assign(characters ? characters : "", characters ? length : 0);
    return 0;
}

int cellInteger(const DskParam* cell, int32_t& value) {
    value = 0;
    if (!cell) return 0;
    if (cell->header.format != DSKINTEGER) return KOM_ERR_WRONG_FORMAT;
    value = cell->body.integer;
    return 0;
}

bool textsEqualIgnoringCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace kom_entry
