// The kernel's text helpers for parameter cells.
#pragma once

#include <cstdint>

#include "dsk_param.h"
#include "kos_export.h"

// The characters of a text cell: a C string (1, counted to its nul; a null
// pointer reads as empty), an inline string (2), a character block (14, its
// length) or a kernel string (25, asked of its handler). 0, the handler's
// error, or 1000 for another format.
KOS_EXPORT int paramGetString(const DskParam* cell, const char*& text, uint32_t& length);

// Stores a text (length 0: up to its nul) into a result cell: a kernel text
// or byte string through its handler (5, 25, 33), an inline string or binary
// (2, 11), a character or byte block within its capacity (14 with a nul,
// 34), or a C-string buffer (1) of the given capacity with a nul. A value
// that does not fit gives 1035 (text) or 1091 (bytes) and leaves the cell
// as it was; a C-string cell without a capacity is refused (1035), since its
// room is not known. Other formats give 1000.
KOS_EXPORT int setDskParamText(DskParam* cell, const char* text, uint32_t length,
                               uint32_t capacity = 0);
