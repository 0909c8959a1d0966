// Copying values between parameter cells, plain memory, object buffers and
// strings, and byte views of a cell. Every function takes the cell's format
// from its header and returns 0 or an error number: 1000 a format the
// function does not take (logged with the format in hexadecimal), 1002 bytes
// of the wrong length for a fixed format, 1035 a text that does not fit its
// target, 1091 bytes that do not fit. A refused copy leaves the target as it
// was, except where noted.
//
// Targets are measured wherever their room is known: the inline forms (514
// characters, 518 bytes, 14 in a short cell), a block pointer's capacity, a
// string block's 514 characters, a caller's buffer size, an object buffer's
// value area. A format-1 cell's pText has no known size: its creator
// provides the room.
//
// A block cell's position (format 23) or offset (formats 14, 34) says where
// the block lies within the whole value; the block copies read and move it
// as each function says, so a long value travels block by block.
#pragma once

#include "dsk_param.h"
#include "kos_export.h"

class KelpTextString;
class KelpBinaryString;

// Cell into a caller's buffer of size bytes; texts get a terminator. A block
// lands at buffer + its offset or position; copying a format-23 cell moves
// its position on by the block length (the cell is changed).
KOS_EXPORT int paramcpy(void* buffer, const DskParam* cell, unsigned size);
// The same, copying what fits: texts are cut to size - 1 characters and
// terminated, bytes to size; 1035 or 1091 tells that the value was cut.
KOS_EXTERN_C int paramcpyTruncate(void* buffer, const DskParam* cell, unsigned size);

// Memory into a cell of a given format (a result cell). Formats 1, 2, 11,
// 14, 23, 34 and the handler-held forms take the value; format 4 takes only
// the length. A format-23 cell takes the next block of at most 514
// characters from source + its position and sets more while blocks remain.
// The two overloads differ for format 5 (becomes a text or a byte string)
// and 33 (taken only by the byte overload).
KOS_EXPORT int paramcpy(DskParam* cell, const char* text, unsigned length);
KOS_EXPORT int paramcpy(DskParam* cell, const void* bytes, unsigned length);

// Cell into the value area of an object buffer, and the value area into a
// cell. The buffer's 32-bit length lies at offset 5, its value area starts
// at offset 43 and holds length - 14 bytes.
KOS_EXPORT int paramcpy(DskBuffer* buffer, const DskParam* cell);
KOS_EXPORT int paramcpy(void* buffer, const DskParam* cell);
KOS_EXPORT int paramcpy(DskParam* cell, const DskBuffer* buffer);
KOS_EXPORT int paramcpy(DskParam* cell, const void* buffer);

// Cell into a string (the string's old value is replaced).
KOS_EXPORT int paramcpy(KelpTextString& text, const DskParam* cell);
KOS_EXPORT int paramcpy(KelpBinaryString& bytes, const DskParam* cell);

// Cell to cell. A text or byte value held by reference (formats 1, 14, 25;
// 33, 34) is copied into to's own string object: to's handler when to is
// handler-held (5, 25 or 33 as fits), else to becomes a new format-25 or -33
// cell. Other values are copied with the header; formats without a plain
// body give 1000 after the header was copied. The short overload holds
// inline texts of up to 14 characters, the long one of up to 514.
KOS_EXPORT int paramcpy(ShortDskParam* to, const ShortDskParam* from);
KOS_EXPORT int paramcpy(DskParam* to, const DskParam* from);
// A short cell on either side: the short copy (without these, a mixed pair
// would bind to the object-buffer overloads above).
inline int paramcpy(DskParam* to, const ShortDskParam* from) {
    return paramcpy(reinterpret_cast<ShortDskParam*>(to), from);
}
inline int paramcpy(ShortDskParam* to, const DskParam* from) {
    return paramcpy(to, reinterpret_cast<const ShortDskParam*>(from));
}

// to := -from for formats 4, 19 (keeping the scale; 4033 when the result
// can't be stored), 20, 21, 22. to's format is set first.
KOS_EXTERN_C int paramNegateValue(ShortDskParam* to, const ShortDskParam* from);

// The byte length of a cell's value (texts without terminator; a block's
// offset or position plus its length) and a pointer to its first byte (a
// block's own pointer, without its offset).
KOS_EXTERN_C int paramBytesLen(const DskParam* cell, unsigned* length);
KOS_EXTERN_C int paramBytesPtr(const DskParam* cell, unsigned char** pointer);

// Makes to a format-34 view (usage 0, offset 0, capacity = length) of from's
// bytes in place: a text's characters, a byte string, or the body of a fixed
// format. The view refers to from's memory and must not outlive it.
KOS_EXTERN_C int paramAsBinary(ShortDskParam* to, const ShortDskParam* from);
// Sets to from the bytes of from (a byte string, inline bytes, or a binary
// block: bytePtr + offset, length - offset bytes), by to's format: texts and
// byte strings become handler-held, fixed formats need their exact size
// (1002 otherwise), a real takes 4 bytes (format 20) or 8 (format 21). No
// bytes leave to unchanged.
KOS_EXTERN_C int paramFromBinary(ShortDskParam* to, const ShortDskParam* from);
