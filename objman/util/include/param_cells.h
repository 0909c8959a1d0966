// Handler-held parameter cells: texts (format 25) and byte strings (format
// 33) kept in string objects of the utilities library, and the untyped form
// (format 5) that becomes one of them on its first operation.
//
// The cell owns its item: a delete through the cell (or through any by-value
// copy of it) frees the string object. A cell set with paramSetKelpString or
// paramSetKelpBinary refers to the caller's object, and deleting that cell
// frees the caller's object too.
#pragma once

#include <cstdint>

#include "dsk_param.h"
#include "kos_export.h"

class KelpTextString;
class KelpBinaryString;

// Make the cell a format-25 cell (usage 2, its own owner) holding a new text
// of the first length characters (a null text counts as empty).
KOS_EXTERN_C int paramCreateKelpString(DskParam* cell, const char* text, uint32_t length,
                                       uint32_t thirdWord);
KOS_EXTERN_C int paramCreateKelpBinary(DskParam* cell, const unsigned char* bytes, uint32_t length,
                                       uint32_t thirdWord);
// Let the cell refer to the caller's object.
KOS_EXTERN_C int paramSetKelpString(DskParam* cell, KelpTextString* text);
KOS_EXTERN_C int paramSetKelpBinary(DskParam* cell, KelpBinaryString* bytes);
// A format-5 cell whose kind the first text or byte operation decides.
KOS_EXTERN_C int paramCreateKelpAny(DskParam* cell);
// Free the item of a format-25 / format-33 cell; other formats give 1000.
KOS_EXTERN_C int paramDeleteKelpString(DskParam* cell);
KOS_EXTERN_C int paramDeleteKelpBinary(DskParam* cell);
// Free the item of a format-25 or -33 cell; any other cell is left alone.
KOS_EXTERN_C int paramDeleteKelpAny(DskParam* cell);

// The data handler that the cells above carry. Other libraries call it
// through the handler pointer in the cell, never by name.
KOS_EXPORT int kelpDataHandler(int operation, DskParam* owner, void** data, uint32_t* length);
