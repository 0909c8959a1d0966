// Copying values between parameter cells and memory, object buffers and
// strings; negation and byte views of cells.
#include <algorithm>
#include <cstring>

#include "decimal.h"
#include "kelp_string.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "param_cells.h"
#include "param_copy.h"

namespace {

constexpr int WrongFormat = 1000;
constexpr int WrongLength = 1002;
constexpr int TextTooLong = 1035;
constexpr int BytesTooLong = 1091;
constexpr int DecimalDoesNotFit = 4033;
constexpr uint32_t NoThirdWord = 0xFFFFFFFFu;

// An object buffer: its 32-bit length at offset 5; the value area from
// offset 43, holding length - 14 bytes.
constexpr size_t BufferLengthOffset = 5;
constexpr size_t BufferValueOffset = 43;
constexpr uint32_t BufferOverhead = 14;

struct ValueArea {
    unsigned char* data;
    uint32_t size;
};

ValueArea valueArea(const void* buffer) {
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    uint32_t length;
    std::memcpy(&length, b + BufferLengthOffset, sizeof length);
    return {const_cast<unsigned char*>(b) + BufferValueOffset,
            length >= BufferOverhead ? length - BufferOverhead : 0};
}

int invalidType(PFormat format) {
    komLog("paramcpy: invalid parameter type (0x%x)", unsigned(format));
    return WrongFormat;
}

uint32_t textLength(const char* text) {
    return text ? uint32_t(std::strlen(text)) : 0;
}

// Runs a handler operation on a handler-held cell, through its owner.
int runHandler(const DskParam* cell, int op, void* data, uint32_t* length) {
    const DskKelpValue& v = cell->body.kelpValue;
    return v.handler(op, v.owner, &data, length);
}

// The (pointer, length) of a handler-held value (operation 24 or 39).
int handlerValue(const DskParam* cell, int op, const unsigned char** p, uint32_t* length) {
    const DskKelpValue& v = cell->body.kelpValue;
    void* data = nullptr;
    *length = 0;
    int rc = v.handler(op, v.owner, &data, length);
    *p = static_cast<const unsigned char*>(data);
    return rc;
}

void copyBytes(void* to, const void* from, size_t n) {
    if (n) std::memmove(to, from, n);
}

// Fills a string block with the next block of a value of total bytes from
// source + the block's position; more is set while blocks remain, and the
// position moves on to the next block or back to 0 after the last.
void fillStringBlock(DskParam* cell, const unsigned char* source, uint32_t total) {
    DskStringBlock& block = cell->body.stringBlock;
    uint32_t position = block.position;
    uint32_t count = position < total ? std::min(DSKSTRINGBLOCK_MAX_LENGTH, total - position) : 0;
    copyBytes(block.text, source + position, count);
    block.length = uint16_t(count);
    if (uint64_t(position) + count < total) {
        cell->header.more = 1;
        block.position = position + count;
    } else {
        cell->header.more = 0;
        block.position = 0;
    }
}

// Copies n characters of a block to out + at, cut at size - 1 characters
// and terminated.
int truncateBlock(char* out, unsigned size, uint64_t at, const char* p, uint32_t n) {
    if (size == 0) return TextTooLong;
    uint64_t limit = size - 1;
    if (at > limit) return TextTooLong;
    uint64_t end = at + n;
    uint64_t stop = std::min(end, limit);
    uint64_t count = stop - at;
    copyBytes(out + at, p, count);
    out[stop] = 0;
    if (count == 0 && size == 1) return TextTooLong;
    return end > limit ? TextTooLong : 0;
}

// Memory into a cell; text selects the overload (formats 5 and 33 differ).
int fillCell(DskParam* cell, const unsigned char* source, unsigned length, bool text) {
    DskBytes& body = cell->body;
    void* data = const_cast<unsigned char*>(source);
    switch (cell->header.format) {
    case DSKCSTRING: {
        if (!body.pText) return TextTooLong;
        size_t n = source ? strnlen(reinterpret_cast<const char*>(source), length) : 0;
        copyBytes(body.pText, source, n);
        body.pText[n] = 0;
        return 0;
    }
    case DSKSTRING:
        if (length > DSKSTRING_MAX_LENGTH) return TextTooLong;
        copyBytes(body.string.text, source, length);
        body.string.length = uint16_t(length);
        return 0;
    case DSKINTEGER:
        body.integer = int32_t(length);
        return 0;
    case DSKANY:
        return runHandler(cell, text ? DSKOP_TEXT_SET : DSKOP_BYTES_SET, data, &length);
    case DSKBINARY:
        if (length > DSKBINARY_MAX_LENGTH) return BytesTooLong;
        copyBytes(body.binary.bytes, source, length);
        body.binary.length = uint16_t(length);
        return 0;
    case DSKCHARBLOCKPOINTER: {
        CharBlockPtr& block = body.charBlockPtr;
        if (length < block.offset) return TextTooLong;
        uint32_t count = length - block.offset;
        if (uint64_t(count) + 1 > block.capacity) return TextTooLong;
        copyBytes(block.charPtr, source + block.offset, count);
        block.charPtr[count] = 0;
        block.length = count;
        block.offset = 0;
        cell->header.more = 0;
        return 0;
    }
    case DSKSTRINGBLOCK:
        fillStringBlock(cell, source, length);
        return 0;
    case DSKKELPSTRING:
        return runHandler(cell, DSKOP_TEXT_SET, data, &length);
    case DSKKELPBINARY:
        if (text) break;
        return runHandler(cell, DSKOP_BYTES_SET, data, &length);
    case DSKBINARYBLOCKPOINTER: {
        BinaryBlockPtr& block = body.binaryBlockPtr;
        if (length < block.offset) return BytesTooLong;
        uint32_t count = length - block.offset;
        if (count > block.capacity) return BytesTooLong;
        copyBytes(block.bytePtr, source + block.offset, count);
        block.length = count;
        block.offset = 0;
        cell->header.more = 0;
        return 0;
    }
    default:
        break;
    }
    return invalidType(cell->header.format);
}

int cellToBuffer(ValueArea area, const DskParam* cell) {
    const DskBytes& body = cell->body;
    uint32_t length = 0;
    switch (cell->header.format) {
    case DSKCSTRING:
        length = textLength(body.pText);
        if (length > area.size) return TextTooLong;
        copyBytes(area.data, body.pText, length);
        return 0;
    case DSKSTRING:
        if (body.string.length > area.size) return TextTooLong;
        copyBytes(area.data, body.string.text, body.string.length);
        return 0;
    case DSKBINARY:
        if (body.binary.length > area.size) return BytesTooLong;
        copyBytes(area.data, body.binary.bytes, body.binary.length);
        return 0;
    case DSKCHARBLOCKPOINTER: {
        const CharBlockPtr& block = body.charBlockPtr;
        if (uint64_t(block.offset) + block.length > area.size) return TextTooLong;
        copyBytes(area.data + block.offset, block.charPtr, block.length);
        return 0;
    }
    case DSKSTRINGBLOCK: {
        DskStringBlock& block = const_cast<DskParam*>(cell)->body.stringBlock;
        if (uint64_t(block.position) + block.length > area.size) return TextTooLong;
        copyBytes(area.data + block.position, block.text, block.length);
        block.position += block.length;
        return 0;
    }
    case DSKKELPSTRING: {
        int rc = runHandler(cell, DSKOP_TEXT_LENGTH, nullptr, &length);
        if (rc) return rc;
        if (length > area.size) return TextTooLong;
        return runHandler(cell, DSKOP_TEXT_COPY_RAW, area.data, &length);
    }
    case DSKKELPBINARY: {
        int rc = runHandler(cell, DSKOP_BYTES_LENGTH, nullptr, &length);
        if (rc) return rc;
        if (length > area.size) return BytesTooLong;
        return runHandler(cell, DSKOP_BYTES_COPY, area.data, &length);
    }
    case DSKBINARYBLOCKPOINTER: {
        const BinaryBlockPtr& block = body.binaryBlockPtr;
        if (uint64_t(block.offset) + block.length > area.size) return BytesTooLong;
        copyBytes(area.data + block.offset, block.bytePtr, block.length);
        return 0;
    }
    case DSKNULL:
        return 0;
    default:
        return invalidType(cell->header.format);
    }
}

int bufferToCell(DskParam* cell, ValueArea area) {
    DskBytes& body = cell->body;
    uint32_t n = area.size;
    switch (cell->header.format) {
    case DSKCSTRING:
        copyBytes(body.pText, area.data, n);
        body.pText[n] = 0;
        return 0;
    case DSKSTRING:
        if (n > DSKSTRING_MAX_LENGTH) return TextTooLong;
        copyBytes(body.string.text, area.data, n);
        body.string.length = uint16_t(n);
        return 0;
    case DSKBINARY:
        if (n > DSKBINARY_MAX_LENGTH) return BytesTooLong;
        copyBytes(body.binary.bytes, area.data, n);
        body.binary.length = uint16_t(n);
        return 0;
    case DSKINTEGER:
        body.integer = int32_t(n);
        return 0;
    case DSKCHARBLOCKPOINTER: {
        // Read block by block with a fixed block length; the last block is
        // terminated.
        CharBlockPtr& block = body.charBlockPtr;
        uint64_t end = uint64_t(block.offset) + block.length;
        if (end > n) return TextTooLong;
        bool last = end == n;
        if (uint64_t(block.length) + (last ? 1 : 0) > block.capacity) return TextTooLong;
        copyBytes(block.charPtr, area.data + block.offset, block.length);
        if (last) {
            block.charPtr[block.length] = 0;
            block.offset = 0;
            cell->header.more = 0;
        } else {
            block.offset += block.length;
            cell->header.more = 1;
        }
        return 0;
    }
    case DSKSTRINGBLOCK:
        fillStringBlock(cell, area.data, n);
        return 0;
    case DSKKELPSTRING:
        return runHandler(cell, DSKOP_TEXT_SET, area.data, &n);
    case DSKKELPBINARY:
        return runHandler(cell, DSKOP_BYTES_SET, area.data, &n);
    case DSKBINARYBLOCKPOINTER: {
        BinaryBlockPtr& block = body.binaryBlockPtr;
        uint64_t end = uint64_t(block.offset) + block.length;
        if (end > n) return BytesTooLong;
        if (block.length > block.capacity) return BytesTooLong;
        copyBytes(block.bytePtr, area.data + block.offset, block.length);
        if (end == n) {
            block.offset = 0;
            cell->header.more = 0;
        } else {
            block.offset += block.length;
            cell->header.more = 1;
        }
        return 0;
    }
    default:
        return invalidType(cell->header.format);
    }
}

// Cell to cell; inlineCapacity is the room of to's inline text.
int copyCell(DskParam* to, const DskParam* from, unsigned inlineCapacity) {
    const DskBytes& body = from->body;
    PFormat format = from->header.format;

    // Values held by reference go into to's own string object.
    const unsigned char* p = nullptr;
    uint32_t length = 0;
    bool text = false, bytes = false;
    switch (format) {
    case DSKCSTRING:
        p = reinterpret_cast<const unsigned char*>(body.pText);
        length = textLength(body.pText);
        text = true;
        break;
    case DSKCHARBLOCKPOINTER:
        p = reinterpret_cast<const unsigned char*>(body.charBlockPtr.charPtr);
        length = body.charBlockPtr.length;
        text = true;
        break;
    case DSKKELPSTRING: {
        int rc = handlerValue(from, DSKOP_TEXT_GET, &p, &length);
        if (rc) return rc;
        text = true;
        break;
    }
    case DSKKELPBINARY: {
        int rc = handlerValue(from, DSKOP_BYTES_GET, &p, &length);
        if (rc) return rc;
        bytes = true;
        break;
    }
    case DSKBINARYBLOCKPOINTER:
        p = body.binaryBlockPtr.bytePtr;
        length = body.binaryBlockPtr.length;
        bytes = true;
        break;
    default:
        break;
    }
    PFormat toFormat = to->header.format;
    if (text) {
        if (toFormat == DSKKELPSTRING || toFormat == DSKANY)
            return runHandler(to, DSKOP_TEXT_SET, const_cast<unsigned char*>(p), &length);
        return paramCreateKelpString(to, reinterpret_cast<const char*>(p), length, NoThirdWord);
    }
    if (bytes) {
        if (toFormat == DSKKELPBINARY || toFormat == DSKANY)
            return runHandler(to, DSKOP_BYTES_SET, const_cast<unsigned char*>(p), &length);
        return paramCreateKelpBinary(to, p, length, NoThirdWord);
    }

    size_t size;
    switch (format) {
    case DSKSTRING:
        if (body.string.length > inlineCapacity) return TextTooLong;
        size = 2 + body.string.length;
        break;
    case DSKNULL:
        size = 16;
        break;
    case DSKOBJECTID:
    case DSKDECIMAL:
        size = 14;
        break;
    case DSKSHORTOBJECTID:
        size = 6;
        break;
    case DSKPOINT:
    case DSKTIMESTAMP:
    case DSKREAL8:
    case DSKREAL16:
        size = 8;
        break;
    case DSKINTEGER:
    case DSKDATE:
    case DSKTIME:
    case DSKREAL:
        size = 4;
        break;
    case DSKCHARACTER:
    case DSKBOOLEAN:
        size = 1;
        break;
    default:
        to->header = from->header;
        return invalidType(format);
    }
    to->header = from->header;
    std::memmove(to->body.bytes, body.bytes, size);
    return 0;
}

template <class S>
int setString(S& string, const typename std::remove_reference_t<decltype(*string.data())>* p,
              uint32_t length) {
    try {
        string.string().setStringValue(p, length);
    } catch (const KomException& e) {
        return e.errorNumber();
    }
    return 0;
}

} // namespace

int paramcpy(void* buffer, const DskParam* cell, unsigned size) {
    char* out = static_cast<char*>(buffer);
    const DskBytes& body = cell->body;
    uint32_t length = 0;
    switch (cell->header.format) {
    case DSKCSTRING:
        length = textLength(body.pText);
        if (size < uint64_t(length) + 1) return TextTooLong;
        copyBytes(out, body.pText, length);
        out[length] = 0;
        return 0;
    case DSKSTRING:
        length = body.string.length;
        if (size < uint64_t(length) + 1) return TextTooLong;
        copyBytes(out, body.string.text, length);
        out[length] = 0;
        return 0;
    case DSKCHARACTER:
        if (size < 2) return TextTooLong;
        out[0] = body.character;
        out[1] = 0;
        return 0;
    case DSKBINARY:
        if (size < body.binary.length) return BytesTooLong;
        copyBytes(out, body.binary.bytes, body.binary.length);
        return 0;
    case DSKCHARBLOCKPOINTER: {
        const CharBlockPtr& block = body.charBlockPtr;
        if (size < uint64_t(block.offset) + block.length + 1) return TextTooLong;
        copyBytes(out + block.offset, block.charPtr, block.length);
        out[block.offset + block.length] = 0;
        return 0;
    }
    case DSKSTRINGBLOCK: {
        DskStringBlock& block = const_cast<DskParam*>(cell)->body.stringBlock;
        if (size < uint64_t(block.position) + block.length + 1) return TextTooLong;
        copyBytes(out + block.position, block.text, block.length);
        out[block.position + block.length] = 0;
        block.position += block.length;
        return 0;
    }
    case DSKKELPSTRING: {
        int rc = runHandler(cell, DSKOP_TEXT_LENGTH, nullptr, &length);
        if (rc) return rc;
        if (size < uint64_t(length) + 1) return TextTooLong;
        return runHandler(cell, DSKOP_TEXT_COPY, out, &length);
    }
    case DSKKELPBINARY: {
        int rc = runHandler(cell, DSKOP_BYTES_LENGTH, nullptr, &length);
        if (rc) return rc;
        if (size < length) return BytesTooLong;
        return runHandler(cell, DSKOP_BYTES_COPY, out, &length);
    }
    case DSKBINARYBLOCKPOINTER: {
        const BinaryBlockPtr& block = body.binaryBlockPtr;
        if (size < uint64_t(block.offset) + block.length) return BytesTooLong;
        copyBytes(out + block.offset, block.bytePtr, block.length);
        return 0;
    }
    case DSKNULL:
        return 0;
    default:
        return invalidType(cell->header.format);
    }
}

KOS_EXTERN_C int paramcpyTruncate(void* buffer, const DskParam* cell, unsigned size) {
    char* out = static_cast<char*>(buffer);
    const DskBytes& body = cell->body;
    uint32_t length = 0;
    switch (cell->header.format) {
    case DSKCSTRING:
    case DSKSTRING: {
        const char* p = cell->header.format == DSKCSTRING ? body.pText : body.string.text;
        length = cell->header.format == DSKCSTRING ? textLength(p) : body.string.length;
        if (size == 0) return TextTooLong;
        uint32_t n = std::min(length, size - 1);
        copyBytes(out, p, n);
        out[n] = 0;
        return n < length ? TextTooLong : 0;
    }
    case DSKCHARACTER:
        return paramcpy(buffer, cell, size);
    case DSKBINARY: {
        uint32_t n = std::min<uint32_t>(body.binary.length, size);
        copyBytes(out, body.binary.bytes, n);
        return n < body.binary.length ? BytesTooLong : 0;
    }
    case DSKCHARBLOCKPOINTER:
        return truncateBlock(out, size, body.charBlockPtr.offset, body.charBlockPtr.charPtr,
                             body.charBlockPtr.length);
    case DSKSTRINGBLOCK: {
        DskStringBlock& block = const_cast<DskParam*>(cell)->body.stringBlock;
        int rc = truncateBlock(out, size, block.position, block.text, block.length);
        block.position += block.length;
        return rc;
    }
    case DSKKELPSTRING: {
        int rc = runHandler(cell, DSKOP_TEXT_LENGTH, nullptr, &length);
        if (rc) return rc;
        if (size == 0) return TextTooLong;
        uint32_t n = std::min(length, size - 1);
        rc = runHandler(cell, DSKOP_TEXT_COPY, out, &n);
        if (rc) return rc;
        return n < length ? TextTooLong : 0;
    }
    case DSKKELPBINARY: {
        int rc = runHandler(cell, DSKOP_BYTES_LENGTH, nullptr, &length);
        if (rc) return rc;
        uint32_t n = std::min<uint32_t>(length, size);
        rc = runHandler(cell, DSKOP_BYTES_COPY, out, &n);
        if (rc) return rc;
        return n < length ? BytesTooLong : 0;
    }
    case DSKBINARYBLOCKPOINTER: {
        const BinaryBlockPtr& block = body.binaryBlockPtr;
        if (block.offset < size)
            copyBytes(out + block.offset, block.bytePtr,
                      std::min<uint32_t>(block.length, size - block.offset));
        return uint64_t(block.offset) + block.length > size ? BytesTooLong : 0;
    }
    case DSKNULL:
        return 0;
    default:
        return invalidType(cell->header.format);
    }
}

int paramcpy(DskParam* cell, const char* text, unsigned length) {
    return fillCell(cell, reinterpret_cast<const unsigned char*>(text), length, true);
}

int paramcpy(DskParam* cell, const void* bytes, unsigned length) {
    return fillCell(cell, static_cast<const unsigned char*>(bytes), length, false);
}

int paramcpy(DskBuffer* buffer, const DskParam* cell) {
    return cellToBuffer(valueArea(buffer), cell);
}

int paramcpy(void* buffer, const DskParam* cell) {
    return cellToBuffer(valueArea(buffer), cell);
}

int paramcpy(DskParam* cell, const DskBuffer* buffer) {
    return bufferToCell(cell, valueArea(buffer));
}

int paramcpy(DskParam* cell, const void* buffer) {
    return bufferToCell(cell, valueArea(buffer));
}

int paramcpy(KelpTextString& text, const DskParam* cell) {
    const char* p = nullptr;
    uint32_t length = 0;
    if (cell->header.format != DSKNULL) {
        int rc = dskParamTextValue(cell, p, length);
        if (rc == DSK_WRONG_FORMAT) {
            komLog("paramcpy(KelpString <-- DskParam): invalid parameter type (0x%x)",
                   unsigned(cell->header.format));
            return WrongFormat;
        }
        if (rc) return rc;
    }
    return setString(text, p, length);
}

int paramcpy(KelpBinaryString& bytes, const DskParam* cell) {
    const unsigned char* p = nullptr;
    uint32_t length = 0;
    if (cell->header.format != DSKNULL) {
        int rc = dskParamBytesValue(cell, p, length);
        if (rc == DSK_WRONG_FORMAT) {
            komLog("paramcpy(KelpBinary <-- DskParam): invalid parameter type (0x%x)",
                   unsigned(cell->header.format));
            return WrongFormat;
        }
        if (rc) return rc;
    }
    return setString(bytes, p, length);
}

int paramcpy(ShortDskParam* to, const ShortDskParam* from) {
    return copyCell(reinterpret_cast<DskParam*>(to), reinterpret_cast<const DskParam*>(from),
                    SHORTDSKSTRING_MAX_LENGTH);
}

int paramcpy(DskParam* to, const DskParam* from) {
    return copyCell(to, from, DSKSTRING_MAX_LENGTH);
}

KOS_EXTERN_C int paramNegateValue(ShortDskParam* to, const ShortDskParam* from) {
    PFormat format = from->header.format;
    switch (format) {
    case DSKINTEGER:
        // Two's complement: the most negative value stays itself.
        to->header.format = format;
        to->body.integer = int32_t(0u - uint32_t(from->body.integer));
        return 0;
    case DSKDECIMAL: {
        DskDecimal negated;
        if (!(-Decimal(from->body.decimal))
                 .decimalToDskDecimal(negated, from->body.decimal.scaleFactor))
            return DecimalDoesNotFit;
        to->header.format = format;
        to->body.decimal = negated;
        return 0;
    }
    case DSKREAL:
        to->header.format = format;
        to->body.real = -from->body.real;
        return 0;
    case DSKREAL8:
    case DSKREAL16:
        to->header.format = format;
        to->body.real8 = -from->body.real8;
        return 0;
    default:
        to->header.format = format;
        komLog("paramNegateValue: invalid parameter type (0x%x)", unsigned(format));
        return WrongFormat;
    }
}

KOS_EXTERN_C int paramBytesLen(const DskParam* cell, unsigned* length) {
    const DskBytes& body = cell->body;
    switch (cell->header.format) {
    case DSKCSTRING:
        *length = textLength(body.pText);
        return 0;
    case DSKSTRING:
        *length = body.string.length;
        return 0;
    case DSKBINARY:
        *length = body.binary.length;
        return 0;
    case DSKCHARACTER:
        *length = 1;
        return 0;
    case DSKCHARBLOCKPOINTER:
        *length = body.charBlockPtr.offset + body.charBlockPtr.length;
        return 0;
    case DSKBINARYBLOCKPOINTER:
        *length = body.binaryBlockPtr.offset + body.binaryBlockPtr.length;
        return 0;
    case DSKSTRINGBLOCK:
        *length = body.stringBlock.position + body.stringBlock.length;
        return 0;
    case DSKKELPSTRING:
        return runHandler(cell, DSKOP_TEXT_LENGTH, nullptr, length);
    case DSKKELPBINARY:
        return runHandler(cell, DSKOP_BYTES_LENGTH, nullptr, length);
    case DSKNULL:
        *length = 0;
        return 0;
    default:
        komLog("paramBytesLen: invalid parameter type (0x%x)", unsigned(cell->header.format));
        return WrongFormat;
    }
}

KOS_EXTERN_C int paramBytesPtr(const DskParam* cell, unsigned char** pointer) {
    DskBytes& body = const_cast<DskParam*>(cell)->body;
    switch (cell->header.format) {
    case DSKCSTRING:
        *pointer = reinterpret_cast<unsigned char*>(body.pText);
        return 0;
    case DSKCHARBLOCKPOINTER:
        *pointer = reinterpret_cast<unsigned char*>(body.charBlockPtr.charPtr);
        return 0;
    case DSKBINARYBLOCKPOINTER:
        *pointer = body.binaryBlockPtr.bytePtr;
        return 0;
    case DSKSTRING:
        *pointer = reinterpret_cast<unsigned char*>(body.string.text);
        return 0;
    case DSKBINARY:
        *pointer = body.binary.bytes;
        return 0;
    case DSKSTRINGBLOCK:
        *pointer = reinterpret_cast<unsigned char*>(body.stringBlock.text);
        return 0;
    case DSKKELPSTRING:
    case DSKKELPBINARY: {
        const DskKelpValue& v = body.kelpValue;
        void* data = nullptr;
        uint32_t length = 0;
        int op = cell->header.format == DSKKELPSTRING ? DSKOP_TEXT_POINTER : DSKOP_BYTES_POINTER;
        int rc = v.handler(op, v.owner, &data, &length);
        if (rc == 0) *pointer = static_cast<unsigned char*>(data);
        return rc;
    }
    default:
        komLog("paramBytesPtr: invalid param type (0x%x)", unsigned(cell->header.format));
        return WrongFormat;
    }
}

KOS_EXTERN_C int paramAsBinary(ShortDskParam* to, const ShortDskParam* from) {
    ShortDskBytes& body = const_cast<ShortDskParam*>(from)->body;
    unsigned char* p = body.bytes;
    uint32_t length = 0;
    switch (from->header.format) {
    case DSKCSTRING:
        p = reinterpret_cast<unsigned char*>(body.pText);
        length = textLength(body.pText);
        break;
    case DSKSTRING:
        p = reinterpret_cast<unsigned char*>(body.string.text);
        length = body.string.length;
        break;
    case DSKCHARBLOCKPOINTER:
        p = reinterpret_cast<unsigned char*>(body.charBlockPtr.charPtr);
        length = body.charBlockPtr.length;
        break;
    case DSKKELPBINARY: {
        const unsigned char* data = nullptr;
        int rc =
            handlerValue(reinterpret_cast<const DskParam*>(from), DSKOP_BYTES_GET, &data, &length);
        if (rc) return rc;
        p = const_cast<unsigned char*>(data);
        break;
    }
    case DSKBINARYBLOCKPOINTER:
        p = body.binaryBlockPtr.bytePtr;
        length = body.binaryBlockPtr.length;
        break;
    case DSKOBJECTID:
    case DSKDECIMAL:
        length = 14;
        break;
    case DSKPOINT:
    case DSKTIMESTAMP:
    case DSKREAL8:
    case DSKREAL16:
        length = 8;
        break;
    case DSKINTEGER:
    case DSKDATE:
    case DSKTIME:
    case DSKREAL:
        length = 4;
        break;
    case DSKCHARACTER:
    case DSKBOOLEAN:
        length = 1;
        break;
    default:
        komLog("paramAsBinary: invalid parameter type (0x%x)", unsigned(from->header.format));
        return WrongFormat;
    }
    to->header = {DSKBINARYBLOCKPOINTER, USAGE_CONSTANT, 0};
    to->body.binaryBlockPtr = {p, 0, length, length};
    return 0;
}

KOS_EXTERN_C int paramFromBinary(ShortDskParam* to, const ShortDskParam* from) {
    DskParam* cell = reinterpret_cast<DskParam*>(to);
    const unsigned char* p = nullptr;
    uint32_t n = 0;
    switch (from->header.format) {
    case DSKKELPBINARY: {
        int rc = handlerValue(reinterpret_cast<const DskParam*>(from), DSKOP_BYTES_GET, &p, &n);
        if (rc) return rc;
        break;
    }
    case DSKBINARYBLOCKPOINTER: {
        const BinaryBlockPtr& block = from->body.binaryBlockPtr;
        p = block.bytePtr + block.offset;
        n = block.length > block.offset ? block.length - block.offset : 0;
        break;
    }
    case DSKBINARY:
        p = from->body.binary.bytes;
        n = from->body.binary.length;
        break;
    default:
        // Only byte cells hold bytes to read; anything else would be read
        // through a pointer it does not hold.
        komLog("paramFromBinary: invalid parameter type (0x%x)", unsigned(from->header.format));
        return WrongFormat;
    }
    if (n == 0) return 0;

    // A fixed format takes exactly its own size.
    auto fixed = [&](size_t size, const char* name) {
        if (n != size) {
            komLog("paramFromBinary: invalid length for %s (%hu)", name, (unsigned short)n);
            return WrongLength;
        }
        std::memmove(to->body.bytes, p, size);
        return 0;
    };
    void* data = const_cast<unsigned char*>(p);
    switch (to->header.format) {
    case DSKCSTRING:
    case DSKCHARBLOCKPOINTER:
        return paramCreateKelpString(cell, reinterpret_cast<const char*>(p), n, NoThirdWord);
    case DSKBINARY:
    case DSKBINARYBLOCKPOINTER:
        return paramCreateKelpBinary(cell, p, n, NoThirdWord);
    case DSKKELPSTRING:
        return runHandler(cell, DSKOP_TEXT_SET, data, &n);
    case DSKKELPBINARY:
        return runHandler(cell, DSKOP_BYTES_SET, data, &n);
    case DSKOBJECTID:
        return fixed(14, "DSKOBJECTID");
    case DSKINTEGER:
        return fixed(4, "DSKINTEGER");
    case DSKCHARACTER:
        return fixed(1, "DSKCHARACTER");
    case DSKBOOLEAN: {
        int rc = fixed(1, "DSKBOOLEAN");
        if (rc == 0) to->body.boolean = to->body.boolean ? 1 : 0;
        return rc;
    }
    case DSKPOINT:
        return fixed(8, "DSKPOINT");
    case DSKDATE:
        return fixed(4, "DSKDATE");
    case DSKTIME:
        return fixed(4, "DSKTIME");
    case DSKTIMESTAMP:
        return fixed(8, "DSKTIMESTAMP");
    case DSKDECIMAL:
        return fixed(14, "DSKDECIMAL");
    case DSKREAL:
    case DSKREAL8:
    case DSKREAL16:
        if (n == 4) {
            to->header.format = DSKREAL;
            std::memmove(&to->body.real, p, 4);
            return 0;
        }
        if (n == 8) {
            to->header.format = DSKREAL8;
            std::memmove(&to->body.real8, p, 8);
            return 0;
        }
        komLog("paramFromBinary: invalid length for DSKREAL (%hu)", (unsigned short)n);
        return WrongLength;
    default:
        komLog("paramFromBinary: invalid parameter type (0x%x)", unsigned(to->header.format));
        return WrongFormat;
    }
}
