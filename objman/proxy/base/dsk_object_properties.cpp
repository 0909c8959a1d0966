// DskObject: property reads and writes, by identifier and in a given object
// buffer. Each builds a value cell of the kind wanted, lets the object
// manager fill or read it, and converts.
#include <cstring>

#include "dsk_object.h"
#include "kelp_string.h"
#include "kom.h"
#include "param_cells.h"
#include "proxy_cells.h"

using namespace proxy_cells;

namespace {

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

// Makes cell a result cell that writes into the caller's kernel string.
// The cell is its own owner (the handler reaches the string through it), so
// it is filled where it lies, never copied.
void setKelpTextResult(DskParam& cell, KelpTextString& value) {
    paramSetKelpString(&cell, &value);
    cell.header.usage = USAGE_OUTPUT;
}

void setKelpBinaryResult(DskParam& cell, KelpBinaryString& value) {
    paramSetKelpBinary(&cell, &value);
    cell.header.usage = USAGE_OUTPUT;
}

DskParam referenceCell(const DskObjectId& oid) {
    DskParam cell = inputCell(DSKOBJECTID);
    cell.body.oid = oid;
    return cell;
}

DskParam integerCell(int32_t value) {
    return fixedCell(DSKINTEGER, value);
}

DskParam byteCell(PFormat format, uint8_t value) {
    return fixedCell(format, value);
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

template <class T>
int DskObject::readFixed(const PropertyRef& property, PFormat format, T& value,
                         uint32_t line) const {
    DskParam cell = resultCell(format);
    if (int rc = readProperty(property, cell, line)) return rc;
    return fixedOf(cell, format, value);
}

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
    return readFixed(property, DSKINTEGER, value, line);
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
    return readFixed(property, DSKDECIMAL, value, line);
}

int DskObject::getProperty(const PropertyRef& property, DskTimeStamp& value, uint32_t line) const {
    return readFixed(property, DSKTIMESTAMP, value, line);
}

int DskObject::getDateProperty(const PropertyRef& property, DskDate& value, uint32_t line) const {
    return readFixed(property, DSKDATE, value, line);
}

int DskObject::getTimeProperty(const PropertyRef& property, DskTime& value, uint32_t line) const {
    return readFixed(property, DSKTIME, value, line);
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
    DskParam cell;
    setKelpTextResult(cell, value);
    return readProperty(property, cell, line);
}

int DskObject::getKelpBinaryProperty(const PropertyRef& property, KelpBinaryString& value,
                                     uint32_t line) const {
    DskParam cell;
    setKelpBinaryResult(cell, value);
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
    DskParam cell = fixedCell(DSKREAL8, value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const DskDecimal& value, uint32_t line) {
    DskParam cell = fixedCell(DSKDECIMAL, value);
    return writeProperty(property, cell, line);
}

int DskObject::setProperty(const PropertyRef& property, const DskTimeStamp& value, uint32_t line) {
    DskParam cell = fixedCell(DSKTIMESTAMP, value);
    return writeProperty(property, cell, line);
}

int DskObject::setDateProperty(const PropertyRef& property, DskDate value, uint32_t line) {
    DskParam cell = fixedCell(DSKDATE, value);
    return writeProperty(property, cell, line);
}

int DskObject::setTimeProperty(const PropertyRef& property, DskTime value, uint32_t line) {
    DskParam cell = fixedCell(DSKTIME, value);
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
    DskParam cell;
    setKelpTextResult(cell, value);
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

int DskObject::setProperty(DskBuffer* buffer, const PropertyRef& property, const char* text,
                           uint32_t length, uint32_t line) {
    if (!text && length) return KOM_ERR_WRONG_FORMAT;
    DskParam cell = valueCell(DSKCHARBLOCKPOINTER, USAGE_CONSTANT);
    cell.body.charBlockPtr = {const_cast<char*>(text ? text : ""), 0, length, length};
    return writeBuffer(buffer, property, cell, line);
}
