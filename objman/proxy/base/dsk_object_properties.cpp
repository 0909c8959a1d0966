// DskObject: property reads and writes, by identifier and in a given object
// buffer. Each builds a value cell of the kind wanted, lets the object
// manager fill or read it, and converts.
#include <cstring>

#include "dsk_object.h"
#include "kelp_string.h"
#include "kom.h"
#include "param_cells.h"

namespace {

// A cell with its header and short body zeroed: every form used here lies
// in the short body.
DskParam valueCell(PFormat format, PUsage usage) {
    DskParam cell;
    std::memset(&cell, 0, sizeof cell.header + SHORTDSKPARAM_BODY_SIZE);
    cell.header.format = format;
    cell.header.usage = usage;
    return cell;
}

DskParam resultCell(PFormat format) {
    return valueCell(format, USAGE_OUTPUT);
}
DskParam inputCell(PFormat format) {
    return valueCell(format, USAGE_INPUT);
}

// A reference answer (format 3 or 24); a null value reads as the null
// identifier.
int referenceOf(const DskParam& cell, DskObjectId& oid) {
    switch (cell.header.format) {
    case DSKOBJECTID:
        oid = cell.body.oid;
        return 0;
    case DSKSHORTOBJECTID:
        oid = DskObjectId{};
        oid.classId = cell.body.shortOid.classId;
        oid.instId = cell.body.shortOid.instId;
        return 0;
    case DSKNULL:
        oid = DskObjectId{};
        return 0;
    default:
        return KOM_ERR_WRONG_FORMAT;
    }
}

// A fixed-size answer of the given format; a null value reads as zero.
template <class T> int fixedOf(const DskParam& cell, PFormat format, T& value) {
    if (cell.header.format == DSKNULL) {
        value = T{};
        return 0;
    }
    if (cell.header.format != format) return KOM_ERR_WRONG_FORMAT;
    std::memcpy(&value, cell.body.bytes, sizeof value);
    return 0;
}

int integerOf(const DskParam& cell, int32_t& value) {
    return fixedOf(cell, DSKINTEGER, value);
}

// An Integer answer that must fit the narrower type.
template <class T> int narrowIntegerOf(const DskParam& cell, T& value) {
    int32_t wide = 0;
    if (int rc = integerOf(cell, wide)) return rc;
    if (wide < 0 || uint32_t(wide) > uint32_t(T(~T(0)))) return KOM_ERR_WRONG_FORMAT;
    value = T(wide);
    return 0;
}

// The result cell of a text read into a caller's buffer (room for the nul).
DskParam textBufferCell(char* buffer, uint32_t size) {
    DskParam cell = resultCell(DSKCHARBLOCKPOINTER);
    cell.body.charBlockPtr = {buffer, 0, 0, size};
    return cell;
}

DskParam referenceCell(const DskObjectId& oid) {
    DskParam cell = inputCell(DSKOBJECTID);
    cell.body.oid = oid;
    return cell;
}

DskParam integerCell(int32_t value) {
    DskParam cell = inputCell(DSKINTEGER);
    cell.body.integer = value;
    return cell;
}

DskParam byteCell(PFormat format, uint8_t value) {
    DskParam cell = inputCell(format);
    cell.body.bytes[0] = value;
    return cell;
}

DskParam textCell(const char* text) {
    DskParam cell = inputCell(DSKCSTRING);
    cell.body.pText = const_cast<char*>(text ? text : "");
    return cell;
}

// After a text read into a caller's buffer: the object manager filled the
// block (with its nul) only when the whole text fit; a null value is the
// empty text.
int finishTextRead(int rc, const DskParam& cell, char* buffer, uint32_t size) {
    if (rc) return rc;
    if (cell.header.format == DSKNULL) {
        buffer[0] = '\0';
        return 0;
    }
    if (cell.header.format != DSKCHARBLOCKPOINTER) return KOM_ERR_WRONG_FORMAT;
    if (cell.body.charBlockPtr.length >= size) return KOM_ERR_TEXT_TOO_LONG;
    buffer[cell.body.charBlockPtr.length] = '\0';
    return 0;
}

} // namespace

int DskObject::readProperty(const PropertyRef& property, DskParam& result, uint32_t line) const {
    return komGetProperty(nullptr, &oid_, property.cell(), &result, line);
}

int DskObject::writeProperty(const PropertyRef& property, DskParam& value, uint32_t line) {
    return komSetProperty(nullptr, &oid_, property.cell(), &value, line);
}

// ---- reads ---------------------------------------------------------------------------

int DskObject::getProperty(const PropertyRef& property, DskObject& value, uint32_t line) const {
    DskObjectId oid{};
    int rc = getProperty(property, oid, line);
    if (rc == 0) value.setOid(oid);
    return rc;
}

int DskObject::getProperty(const PropertyRef& property, DskObjectId& value, uint32_t line) const {
    DskParam cell = resultCell(DSKOBJECTID);
    if (int rc = readProperty(property, cell, line)) return rc;
    return referenceOf(cell, value);
}

int DskObject::getProperty(const PropertyRef& property, ShortDskObjectId& value,
                           uint32_t line) const {
    DskObjectId oid{};
    int rc = getProperty(property, oid, line);
    if (rc == 0) value = {oid.classId, oid.instId};
    return rc;
}

int DskObject::getProperty(const PropertyRef& property, int32_t& value, uint32_t line) const {
    DskParam cell = resultCell(DSKINTEGER);
    if (int rc = readProperty(property, cell, line)) return rc;
    return integerOf(cell, value);
}

int DskObject::getProperty(const PropertyRef& property, uint32_t& value, uint32_t line) const {
    int32_t wide = 0;
    int rc = getProperty(property, wide, line);
    if (rc == 0) value = uint32_t(wide);
    return rc;
}

int DskObject::getUInt16Property(const PropertyRef& property, uint16_t& value,
                                 uint32_t line) const {
    DskParam cell = resultCell(DSKINTEGER);
    if (int rc = readProperty(property, cell, line)) return rc;
    return narrowIntegerOf(cell, value);
}

int DskObject::getProperty(const PropertyRef& property, uint8_t& value, uint32_t line) const {
    DskParam cell = resultCell(DSKINTEGER);
    if (int rc = readProperty(property, cell, line)) return rc;
    return narrowIntegerOf(cell, value);
}

int DskObject::getProperty(const PropertyRef& property, bool& value, uint32_t line) const {
    DskParam cell = resultCell(DSKBOOLEAN);
    uint8_t byte = 0;
    if (int rc = readProperty(property, cell, line)) return rc;
    int rc = fixedOf(cell, DSKBOOLEAN, byte);
    if (rc == 0) value = byte != 0;
    return rc;
}

int DskObject::getProperty(const PropertyRef& property, char& value, uint32_t line) const {
    DskParam cell = resultCell(DSKCHARACTER);
    uint8_t byte = 0;
    if (int rc = readProperty(property, cell, line)) return rc;
    int rc = fixedOf(cell, DSKCHARACTER, byte);
    if (rc == 0) value = char(byte);
    return rc;
}

int DskObject::getCharProperty(const PropertyRef& property, char& value, uint32_t line) const {
    return getProperty(property, value, line);
}

int DskObject::getProperty(const PropertyRef& property, double& value, uint32_t line) const {
    DskParam cell = resultCell(DSKREAL8);
    if (int rc = readProperty(property, cell, line)) return rc;
    switch (cell.header.format) {
    case DSKREAL8:
    case DSKREAL16:
        value = cell.body.real8;
        return 0;
    case DSKREAL:
        value = cell.body.real;
        return 0;
    case DSKNULL:
        value = 0;
        return 0;
    default:
        return KOM_ERR_WRONG_FORMAT;
    }
}

int DskObject::getProperty(const PropertyRef& property, DskDecimal& value, uint32_t line) const {
    DskParam cell = resultCell(DSKDECIMAL);
    if (int rc = readProperty(property, cell, line)) return rc;
    return fixedOf(cell, DSKDECIMAL, value);
}

int DskObject::getProperty(const PropertyRef& property, DskTimeStamp& value, uint32_t line) const {
    DskParam cell = resultCell(DSKTIMESTAMP);
    if (int rc = readProperty(property, cell, line)) return rc;
    return fixedOf(cell, DSKTIMESTAMP, value);
}

int DskObject::getDateProperty(const PropertyRef& property, DskDate& value, uint32_t line) const {
    DskParam cell = resultCell(DSKDATE);
    if (int rc = readProperty(property, cell, line)) return rc;
    return fixedOf(cell, DSKDATE, value);
}

int DskObject::getTimeProperty(const PropertyRef& property, DskTime& value, uint32_t line) const {
    DskParam cell = resultCell(DSKTIME);
    if (int rc = readProperty(property, cell, line)) return rc;
    return fixedOf(cell, DSKTIME, value);
}

int DskObject::getProperty(const PropertyRef& property, DskParam& value, uint32_t line) const {
    return readProperty(property, value, line);
}

int DskObject::getProperty(const PropertyRef& property, char* buffer, uint32_t size,
                           uint32_t line) const {
    if (!buffer || size == 0) return KOM_ERR_TEXT_TOO_LONG;
    DskParam cell = textBufferCell(buffer, size);
    return finishTextRead(readProperty(property, cell, line), cell, buffer, size);
}

int DskObject::getCharProperty(const PropertyRef& property, char* buffer, uint32_t size,
                               uint32_t line) const {
    return getProperty(property, buffer, size, line);
}

int DskObject::getKelpStringProperty(const PropertyRef& property, KelpTextString& value,
                                     uint32_t line) const {
    DskParam cell = resultCell(DSKKELPSTRING);
    paramSetKelpString(&cell, &value);
    cell.header.usage = USAGE_OUTPUT;
    return readProperty(property, cell, line);
}

int DskObject::getKelpBinaryProperty(const PropertyRef& property, KelpBinaryString& value,
                                     uint32_t line) const {
    DskParam cell = resultCell(DSKKELPBINARY);
    paramSetKelpBinary(&cell, &value);
    cell.header.usage = USAGE_OUTPUT;
    return readProperty(property, cell, line);
}

int DskObject::getBinaryProperty(const PropertyRef& property, void* buffer, uint32_t& length,
                                 uint32_t line) const {
    if (!buffer && length) return KOM_ERR_BINARY_TOO_LONG;
    DskParam cell = resultCell(DSKBINARYBLOCKPOINTER);
    cell.body.binaryBlockPtr = {static_cast<unsigned char*>(buffer), 0, 0, length};
    int rc = readProperty(property, cell, line);
    if (rc) return rc;
    if (cell.header.format == DSKNULL) {
        length = 0;
        return 0;
    }
    if (cell.header.format != DSKBINARYBLOCKPOINTER) return KOM_ERR_WRONG_FORMAT;
    length = cell.body.binaryBlockPtr.length;
    return 0;
}

// ---- writes --------------------------------------------------------------------------

int DskObject::setProperty(const PropertyRef& property, const char* value, uint32_t line) {
    DskParam cell = textCell(value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, bool value, uint32_t line) {
    DskParam cell = byteCell(DSKBOOLEAN, value ? 1 : 0);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, char value, uint32_t line) {
    DskParam cell = byteCell(DSKCHARACTER, uint8_t(value));
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, uint8_t value, uint32_t line) {
    DskParam cell = integerCell(value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, int32_t value, uint32_t line) {
    DskParam cell = integerCell(value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, uint32_t value, uint32_t line) {
    DskParam cell = integerCell(int32_t(value));
    return writeProperty(property, cell, line);
}

int DskObject::setUInt16Property(const PropertyRef& property, uint16_t value, uint32_t line) {
    DskParam cell = integerCell(value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, double value, uint32_t line) {
    DskParam cell = inputCell(DSKREAL8);
    cell.body.real8 = value;
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const DskDecimal& value, uint32_t line) {
    DskParam cell = inputCell(DSKDECIMAL);
    cell.body.decimal = value;
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const DskTimeStamp& value, uint32_t line) {
    DskParam cell = inputCell(DSKTIMESTAMP);
    cell.body.timeStamp = value;
    return writeProperty(property, cell, line);
}

int DskObject::setDateProperty(const PropertyRef& property, DskDate value, uint32_t line) {
    DskParam cell = inputCell(DSKDATE);
    cell.body.date = value;
    return writeProperty(property, cell, line);
}

int DskObject::setTimeProperty(const PropertyRef& property, DskTime value, uint32_t line) {
    DskParam cell = inputCell(DSKTIME);
    cell.body.time = value;
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const DskObjectId& value, uint32_t line) {
    DskParam cell = referenceCell(value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const ShortDskObjectId& value,
                           uint32_t line) {
    DskParam cell = inputCell(DSKSHORTOBJECTID);
    cell.body.shortOid = value;
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const DskObject& value, uint32_t line) {
    DskParam cell = referenceCell(value.getOid());
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, DskParam& value, uint32_t line) {
    return writeProperty(property, value, line);
}

int DskObject::setKelpStringProperty(const PropertyRef& property, const KelpTextString& value,
                                     uint32_t line) {
    DskParam cell = inputCell(DSKCHARBLOCKPOINTER);
    cell.body.charBlockPtr = {value.data(), 0, value.length(), value.length()};
    return writeProperty(property, cell, line);
}

int DskObject::setKelpBinaryProperty(const PropertyRef& property, const KelpBinaryString& value,
                                     uint32_t line) {
    return setBinaryProperty(property, value.data(), value.length(), line);
}

int DskObject::setBinaryProperty(const PropertyRef& property, const void* bytes, uint32_t length,
                                 uint32_t line) {
    if (!bytes && length) return KOM_ERR_WRONG_FORMAT;
    DskParam cell = inputCell(DSKBINARYBLOCKPOINTER);
    cell.body.binaryBlockPtr = {static_cast<unsigned char*>(const_cast<void*>(bytes)), 0, length,
                                length};
    return writeProperty(property, cell, line);
}

// ---- given object buffers --------------------------------------------------------------

namespace {

int readBuffer(const DskBuffer* buffer, const PropertyRef& property, DskParam& result,
               uint32_t line) {
    return komGetBufferProperty(nullptr, const_cast<DskBuffer*>(buffer), property.cell(), &result,
                                line);
}

int writeBuffer(DskBuffer* buffer, const PropertyRef& property, DskParam& value, uint32_t line) {
    return komSetBufferProperty(nullptr, buffer, property.cell(), &value, line);
}

} // namespace

int DskObject::getProperty(const DskBuffer* buffer, const PropertyRef& property, bool& value,
                           uint32_t line) {
    DskParam cell = resultCell(DSKBOOLEAN);
    uint8_t byte = 0;
    if (int rc = readBuffer(buffer, property, cell, line)) return rc;
    int rc = fixedOf(cell, DSKBOOLEAN, byte);
    if (rc == 0) value = byte != 0;
    return rc;
}

int DskObject::getProperty(const DskBuffer* buffer, const PropertyRef& property, char& value,
                           uint32_t line) {
    DskParam cell = resultCell(DSKCHARACTER);
    uint8_t byte = 0;
    if (int rc = readBuffer(buffer, property, cell, line)) return rc;
    int rc = fixedOf(cell, DSKCHARACTER, byte);
    if (rc == 0) value = char(byte);
    return rc;
}

int DskObject::getProperty(const DskBuffer* buffer, const PropertyRef& property, uint8_t& value,
                           uint32_t line) {
    DskParam cell = resultCell(DSKINTEGER);
    if (int rc = readBuffer(buffer, property, cell, line)) return rc;
    return narrowIntegerOf(cell, value);
}

int DskObject::getProperty(const DskBuffer* buffer, const PropertyRef& property, int32_t& value,
                           uint32_t line) {
    DskParam cell = resultCell(DSKINTEGER);
    if (int rc = readBuffer(buffer, property, cell, line)) return rc;
    return integerOf(cell, value);
}

int DskObject::getProperty(const DskBuffer* buffer, const PropertyRef& property, DskObject& value,
                           uint32_t line) {
    DskParam cell = resultCell(DSKOBJECTID);
    DskObjectId oid{};
    if (int rc = readBuffer(buffer, property, cell, line)) return rc;
    int rc = referenceOf(cell, oid);
    if (rc == 0) value.setOid(oid);
    return rc;
}

int DskObject::getProperty(const DskBuffer* buffer, const PropertyRef& property, char* text,
                           uint32_t size, uint32_t line) {
    if (!text || size == 0) return KOM_ERR_TEXT_TOO_LONG;
    DskParam cell = textBufferCell(text, size);
    return finishTextRead(readBuffer(buffer, property, cell, line), cell, text, size);
}

int DskObject::getKelpStringProperty(const DskBuffer* buffer, const PropertyRef& property,
                                     KelpTextString& value, uint32_t line) {
    DskParam cell = resultCell(DSKKELPSTRING);
    paramSetKelpString(&cell, &value);
    cell.header.usage = USAGE_OUTPUT;
    return readBuffer(buffer, property, cell, line);
}

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, bool value,
                           uint32_t line) {
    DskParam cell = byteCell(DSKBOOLEAN, value ? 1 : 0);
    return writeBuffer(buffer, property, cell, line);
}

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, char value,
                           uint32_t line) {
    DskParam cell = byteCell(DSKCHARACTER, uint8_t(value));
    return writeBuffer(buffer, property, cell, line);
}

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, uint8_t value,
                           uint32_t line) {
    DskParam cell = integerCell(value);
    return writeBuffer(buffer, property, cell, line);
}

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, int32_t value,
                           uint32_t line) {
    DskParam cell = integerCell(value);
    return writeBuffer(buffer, property, cell, line);
}

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, const DskObject& value,
                           uint32_t line) {
    DskParam cell = referenceCell(value.getOid());
    return writeBuffer(buffer, property, cell, line);
}

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, const char* value,
                           uint32_t line) {
    DskParam cell = textCell(value);
    return writeBuffer(buffer, property, cell, line);
}
