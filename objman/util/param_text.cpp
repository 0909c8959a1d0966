// The text form of a parameter cell, for logs, dumps and the query engine.
// Every form is bounded by the caller's buffer size.
#include <algorithm>
#include <climits>
#include <cstring>

#include "date_text.h"
#include "decimal.h"
#include "intl_text.h"
#include "kom_log.h"
#include "oid_formatter.h"
#include "param_text.h"

namespace {

constexpr int WrongFormat = 1000;

// Room for every form written whole (identifiers, numbers, dates).
constexpr unsigned FormSize = 96;
static_assert(FormSize > OidFormatter::BufferSize && FormSize > DateTextSize);

// A text of n characters into the buffer. A text longer than the buffer
// ends in "..." when size exceeds 4; one of exactly size characters loses
// its last character without the marker.
void putText(char* buffer, unsigned size, const char* p, uint64_t n) {
    if (size == 0) return;
    if (n < size) {
        if (n) std::memcpy(buffer, p, n);
        buffer[n] = 0;
        return;
    }
    std::memcpy(buffer, p, size - 1);
    buffer[size - 1] = 0;
    if (n > size && size > 4) std::memcpy(buffer + size - 4, "...", 3);
}

void putText(char* buffer, unsigned size, const char* text) {
    putText(buffer, size, text ? text : "", text ? std::strlen(text) : 0);
}

// "%02x " per byte, as many bytes as fit with the terminator; bytes left
// over turn the last three characters into "..." when size exceeds 4.
void putHex(char* buffer, unsigned size, const unsigned char* p, uint32_t n) {
    if (size == 0) return;
    static const char digits[] = "0123456789abcdef";
    uint32_t count = std::min<uint32_t>(n, (size - 1) / 3);
    for (uint32_t i = 0; i < count; ++i) {
        buffer[3 * i] = digits[p[i] >> 4];
        buffer[3 * i + 1] = digits[p[i] & 0xF];
        buffer[3 * i + 2] = ' ';
    }
    buffer[3 * count] = 0;
    if (count < n && size > 4) std::memcpy(buffer + 3 * count - 3, "...", 3);
}

// An identifier with raw class identifiers, without lifetime mark and
// edition, in brackets.
template <class Oid> void putOid(char* buffer, unsigned size, const Oid& oid) {
    OidFormatter formatter;
    formatter.decodeClassIds = false;
    formatter.showEdition = false;
    formatter.formatOid(oid);
    putText(buffer, size, formatter.getBuffer(), formatter.getLength());
}

bool isTextForm(PFormat format) {
    switch (format) {
    case DSKCSTRING:
    case DSKSTRING:
    case DSKOBJECTID:
    case DSKINTEGER:
    case DSKCHARACTER:
    case DSKBOOLEAN:
    case DSKPOINT:
    case DSKBINARY:
    case DSKCHARBLOCKPOINTER:
    case DSKCLASSFEATURE:
    case DSKDATE:
    case DSKTIME:
    case DSKTIMESTAMP:
    case DSKDECIMAL:
    case DSKREAL:
    case DSKREAL8:
    case DSKREAL16:
    case DSKSTRINGBLOCK:
    case DSKSHORTOBJECTID:
    case DSKKELPSTRING:
    case DSKKELPBINARY:
    case DSKBINARYBLOCKPOINTER:
    case DSKPRIMFEATURE:
    case DSKCLASSFEATURELEVEL:
    case DSKFEATURENAME:
    case DSKINTERFACEFEATURE:
        return true;
    default:
        return false;
    }
}

} // namespace

KOS_EXTERN_C int paramToString(const DskParam* cell, char* buffer, unsigned size) {
    if (!cell) return WrongFormat;
    PFormat format = cell->header.format;
    if (!isTextForm(format)) {
        komLog("paramToString: invalid param type (0x%x)", unsigned(format));
        return WrongFormat;
    }
    if (!buffer || size == 0) return 0;

    const DskBytes& body = cell->body;
    const int intSize = int(std::min<unsigned>(size, INT_MAX));
    char form[FormSize];
    form[0] = 0;
    switch (format) {
    case DSKCSTRING:
        putText(buffer, size, body.pText);
        return 0;
    case DSKFEATURENAME:
        putText(buffer, size, body.featureName.name);
        return 0;
    case DSKSTRING:
        putText(buffer, size, body.string.text, body.string.length);
        return 0;
    case DSKCHARBLOCKPOINTER:
        putText(buffer, size, body.charBlockPtr.charPtr + body.charBlockPtr.offset,
                body.charBlockPtr.length);
        return 0;
    case DSKSTRINGBLOCK:
        putText(buffer, size, body.stringBlock.text, body.stringBlock.length);
        return 0;
    case DSKKELPSTRING:
    case DSKKELPBINARY: {
        const DskKelpValue& v = body.kelpValue;
        void* data = nullptr;
        uint32_t length = 0;
        int op = format == DSKKELPSTRING ? DSKOP_TEXT_GET : DSKOP_BYTES_GET;
        int rc = v.handler(op, v.owner, &data, &length);
        if (rc) return rc;
        if (format == DSKKELPSTRING)
            putText(buffer, size, static_cast<const char*>(data), length);
        else
            putHex(buffer, size, static_cast<const unsigned char*>(data), length);
        return 0;
    }
    case DSKBINARY:
        putHex(buffer, size, body.binary.bytes, body.binary.length);
        return 0;
    case DSKBINARYBLOCKPOINTER:
        putHex(buffer, size, body.binaryBlockPtr.bytePtr + body.binaryBlockPtr.offset,
               body.binaryBlockPtr.length);
        return 0;
    case DSKOBJECTID:
        putOid(buffer, size, body.oid);
        return 0;
    case DSKSHORTOBJECTID:
        putOid(buffer, size, body.shortOid);
        return 0;
    case DSKDECIMAL:
        komDecimalToString(&body.decimal, buffer, intSize, body.decimal.scaleFactor);
        return 0;
    case DSKREAL:
        intlFloatToStringFixed(buffer, intSize, body.real, 0);
        return 0;
    case DSKREAL8:
        intlDoubleToStringFixed(buffer, intSize, body.real8, 0);
        return 0;
    case DSKREAL16:
        intlLDoubleToStringFixed(buffer, intSize, body.real16, 0);
        return 0;
    case DSKINTEGER:
        intlSprintf(form, "%d", int(body.integer));
        break;
    case DSKCHARACTER:
        intlSprintf(form, "%c", body.character);
        break;
    case DSKBOOLEAN:
        intlSprintf(form, "%s", body.boolean ? "true" : "false");
        break;
    case DSKPOINT:
        intlSprintf(form, "%d,%d", int(body.point.x), int(body.point.y));
        break;
    case DSKCLASSFEATURE:
        intlSprintf(form, "{%u.%u}", unsigned(body.classFeature.classNo),
                    unsigned(body.classFeature.featureNo));
        break;
    case DSKINTERFACEFEATURE:
        intlSprintf(form, "{%u.%u}", unsigned(body.interfaceFeature.interfaceNo),
                    unsigned(body.interfaceFeature.featureNo));
        break;
    case DSKPRIMFEATURE:
        intlSprintf(form, "%u {%u.%u}", unsigned(body.primFeature.typeNo),
                    unsigned(body.primFeature.feature.classNo),
                    unsigned(body.primFeature.feature.featureNo));
        break;
    case DSKCLASSFEATURELEVEL:
        intlSprintf(form, "{%u.%u.%u}", unsigned(body.classFeatureLevel.classNo),
                    unsigned(body.classFeatureLevel.featureNo),
                    unsigned(body.classFeatureLevel.level));
        break;
    case DSKDATE:
        formatDate(body.date, form);
        break;
    case DSKTIME:
        formatTime(body.time, form);
        break;
    case DSKTIMESTAMP: {
        DskTimeStamp stamp = body.timeStamp;
        formatTimeStamp(stamp, form);
        break;
    }
    default:
        break;
    }
    putText(buffer, size, form);
    return 0;
}
