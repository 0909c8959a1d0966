// The data handler of handler-held cells: texts and byte strings kept in
// string objects of the "utl" heap, reached through the cell's owner.
#include <algorithm>
#include <cstring>
#include <new>

#include "kelp_string.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "komutil_alloc.h"
#include "param_cells.h"

namespace {

constexpr int TextBit = 0x10;
constexpr int BytesBit = 0x20;

// An empty string object (third word all ones) in "utl", or null.
template <class S> void* newItem() {
    void* p = komutilAllocate(sizeof(S));
    return p ? new (p) S() : nullptr;
}

template <class T> void copyOut(const KelpString<T>& s, void* out, uint32_t given, bool terminate) {
    uint32_t n = std::min(s.length(), given);
    if (n) std::memcpy(out, s.data(), n * sizeof(T));
    if (terminate) static_cast<T*>(out)[n] = 0;
}

// Frees the characters, marks the object destroyed and gives it back to "utl".
template <class S> void deleteItem(DskKelpValue& value) {
    S* s = static_cast<S*>(value.item);
    s->~S();
    komutilFree(s);
    value.item = nullptr;
}

void textOperation(int op, DskKelpValue& value, void** data, uint32_t* length) {
    KelpString<char>& s = static_cast<KelpTextString*>(value.item)->string();
    switch (op) {
    case DSKOP_TEXT_POINTER:
        *data = s.data();
        break;
    case DSKOP_TEXT_COPY:
        copyOut(s, *data, *length, true);
        break;
    case DSKOP_TEXT_SET:
        s.setStringValue(static_cast<const char*>(*data), *length);
        break;
    case DSKOP_TEXT_RESIZE:
        s.reSize(*length);
        break;
    case DSKOP_TEXT_LENGTH:
        *length = s.length();
        break;
    case DSKOP_TEXT_THIRD_WORD:
        *length = s.thirdWord();
        break;
    case DSKOP_TEXT_COPY_RAW:
        copyOut(s, *data, *length, false);
        break;
    case DSKOP_TEXT_APPEND:
        s.append(static_cast<const char*>(*data), *length);
        break;
    case DSKOP_TEXT_GET:
        *data = s.data();
        *length = s.length();
        break;
    case DSKOP_TEXT_DELETE:
        deleteItem<KelpTextString>(value);
        break;
    }
}

void bytesOperation(int op, DskKelpValue& value, void** data, uint32_t* length) {
    KelpString<unsigned char>& s = static_cast<KelpBinaryString*>(value.item)->string();
    switch (op) {
    case DSKOP_BYTES_POINTER:
        *data = s.data();
        break;
    case DSKOP_BYTES_COPY:
        copyOut(s, *data, *length, false);
        break;
    case DSKOP_BYTES_SET:
        s.setStringValue(static_cast<const unsigned char*>(*data), *length);
        break;
    case DSKOP_BYTES_RESIZE:
        s.reSize(*length);
        break;
    case DSKOP_BYTES_LENGTH:
        *length = s.length();
        break;
    case DSKOP_BYTES_THIRD_WORD:
        *length = s.thirdWord();
        break;
    case DSKOP_BYTES_APPEND:
        s.append(static_cast<const unsigned char*>(*data), *length);
        break;
    case DSKOP_BYTES_GET:
        *data = s.data();
        *length = s.length();
        break;
    case DSKOP_BYTES_DELETE:
        deleteItem<KelpBinaryString>(value);
        break;
    }
}

} // namespace

int kelpDataHandler(int op, DskParam* owner, void** data, uint32_t* length) {
    DskHeader& header = owner->header;
    DskKelpValue& value = owner->body.kelpValue;

    // An untyped cell takes its kind from the first operation.
    if (header.format == DSKANY) {
        if (value.item) {
            komLog("kelpDataHandler: non-null item 0x%llx",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value.item)));
            return 1000;
        }
        if (op & TextBit)
            header.format = DSKKELPSTRING;
        else if (op & BytesBit)
            header.format = DSKKELPBINARY;
    }
    if (header.format != DSKKELPSTRING && header.format != DSKKELPBINARY) {
        komLog("KelpString::kelpDataHandler - invalid format (0x%x)", unsigned(header.format));
        return 1000;
    }

    try {
        // The object's kind follows the operation, not the format.
        if (!value.item && (op & (TextBit | BytesBit))) {
            value.item = (op & TextBit) ? newItem<KelpTextString>() : newItem<KelpBinaryString>();
            if (!value.item) return KOS_ERR_NO_MEMORY;
        }
        if (op & BytesBit) {
            if (op < DSKOP_BYTES_POINTER || op > DSKOP_BYTES_DELETE) {
                komLog("KelpString::kelpDataHandler - invalid operation (0x%x)", unsigned(op));
                return 1002;
            }
            bytesOperation(op, value, data, length);
        } else if ((op & TextBit) && op >= DSKOP_TEXT_POINTER && op <= DSKOP_TEXT_DELETE) {
            textOperation(op, value, data, length);
        } else {
            komLog("KelpString::kelpDataHandler - invalid operation (0x%x)", unsigned(op));
            return 1002;
        }
    } catch (const KomException& e) {
        return e.errorNumber();
    } catch (...) {
        komLog("interpStringHandler: unexpected exception caught: op (0x%x)", unsigned(op));
        return 3;
    }
    return 0;
}
