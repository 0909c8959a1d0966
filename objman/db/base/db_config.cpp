#include "base/db_config.h"

#include <strings.h>

namespace zev {

uint32_t journalCloseActionValue(const char* text) {
    static const char* const names[] = {
        "None", "Remove", "Copy", "Move", "CopyAndCompress", "MoveAndCompress", "Start"};
    if (text)
        for (uint32_t i = 0; i < 7; ++i)
            if (strcasecmp(text, names[i]) == 0) return i;
    return CloseActionInvalid;
}

} // namespace zev
