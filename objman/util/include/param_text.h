// Comparing parameter cells and writing them as text. The functions read
// cells through the byte views of param_copy.h and return 0 or an error
// number: 1000 a null cell or a format the function does not take (logged
// with the format in hexadecimal), 1002 a block whose offset or position is
// not 0 where only a whole value is taken; a handler's error as it comes. A
// second cell of another kind is no error: equal is false and the result 0.
#pragma once

#include "dsk_param.h"
#include "kos_export.h"

// Texts (formats 1, 2, 25, and blocks 14 and 23 at position 0): equal when
// the lengths and the bytes are the same (case-sensitive).
KOS_EXTERN_C int stringParamEqualTo(const DskParam* a, const DskParam* b, bool* equal);
// Byte strings (formats 11, 33, and blocks 34 at offset 0).
KOS_EXTERN_C int binaryParamEqualTo(const DskParam* a, const DskParam* b, bool* equal);
// Any value cell, by a's format: texts and bytes as above, blocks at another
// position only with a block of the same format and position; identifiers
// by object (the edition is ignored); decimals as numbers (1.50 equals 1.5);
// reals of any of the three formats by value.
KOS_EXTERN_C int paramsAreEqual(const DskParam* a, const DskParam* b, bool* equal);

// The text form of a cell in buffer (size bytes, always terminated when
// size > 0). A longer text is cut, ending in "..." when size exceeds 4;
// bytes are written as "%02x " each, as many as fit.
KOS_EXTERN_C int paramToString(const DskParam* cell, char* buffer, unsigned size);

// 1 when text holds exactly the characters of the stored string, else 0.
KOS_EXTERN_C int CEqualToDsk(const char* text, const DskString* stored);
