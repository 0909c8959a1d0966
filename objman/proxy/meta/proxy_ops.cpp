#include "meta/proxy_ops.h"

#include <cstring>

namespace proxy_ops {

using proxy_cells::valueCell;

DskParam objectCell(const DskObject* object, PUsage flag) {
    DskParam cell = valueCell(DSKOBJECTID, flag);
    if (object) cell.body.oid = object->getOid();
    return cell;
}

DskParam textCell(const char* text) {
    DskParam cell = valueCell(DSKCSTRING, USAGE_CONSTANT);
    cell.body.pText = const_cast<char*>(text ? text : "");
    return cell;
}

DskParam integerCell(int32_t value) {
    DskParam cell = valueCell(DSKINTEGER, USAGE_CONSTANT);
    cell.body.integer = value;
    return cell;
}

DskParam booleanCell(bool value) {
    DskParam cell = valueCell(DSKBOOLEAN, USAGE_CONSTANT);
    cell.body.boolean = value ? 1 : 0;
    return cell;
}

DskParam objectResult(PUsage flag) {
    return valueCell(DSKOBJECTID, flag);
}

DskParam booleanResult(PUsage flag) {
    return valueCell(DSKBOOLEAN, flag);
}

ParamList::ParamList(std::initializer_list<DskParam*> cells) {
    std::memset(&list_, 0, sizeof list_.header + sizeof(uint16_t));
    list_.header.format = DSKPARAMLIST;
    for (DskParam* cell : cells)
        list_.body.parameterList.param[list_.body.parameterList.entries++] = cell;
}

bool objectAnswer(const DskParam& cell, DskObjectId& oid) {
    if (cell.header.format == DSKOBJECTID) {
        oid = cell.body.oid;
        return true;
    }
    if (cell.header.format == DSKSHORTOBJECTID) {
        oid = DskObjectId{};
        oid.classId = cell.body.shortOid.classId;
        oid.instId = cell.body.shortOid.instId;
        return true;
    }
    return false;
}

// ---- reads ----------------------------------------------------------------------

namespace {

template <class T>
int readInto(const DskObject& self, const KomClassFeatureLevel& property, T* value,
             uint32_t line) {
    T read{};
    int rc = self.getProperty(property, read, line);
    if (rc == 0 && value) *value = read;
    return rc;
}

} // namespace

int readFlag(const DskObject& self, const KomClassFeatureLevel& property, bool* value,
             uint32_t line) {
    return readInto(self, property, value, line);
}

int readChar(const DskObject& self, const KomClassFeatureLevel& property, char* value,
             uint32_t line) {
    char read = 0;
    int rc = self.getCharProperty(property, read, line);
    if (rc == 0 && value) *value = read;
    return rc;
}

int readByte(const DskObject& self, const KomClassFeatureLevel& property, uint8_t* value,
             uint32_t line) {
    char read = 0;
    int rc = self.getCharProperty(property, read, line);
    if (rc == 0 && value) *value = uint8_t(read);
    return rc;
}

int readNumber(const DskObject& self, const KomClassFeatureLevel& property, uint16_t* value,
               uint32_t line) {
    uint16_t read = 0;
    int rc = self.getUInt16Property(property, read, line);
    if (rc == 0 && value) *value = read;
    return rc;
}

int readInteger(const DskObject& self, const KomClassFeatureLevel& property, int32_t* value,
                uint32_t line) {
    return readInto(self, property, value, line);
}

int readUnsigned(const DskObject& self, const KomClassFeatureLevel& property, uint32_t* value,
                 uint32_t line) {
    return readInto(self, property, value, line);
}

int readText(const DskObject& self, const KomClassFeatureLevel& property, char* buffer,
             uint32_t size, uint32_t line) {
    if (!buffer || size == 0) return KOM_ERR_TEXT_TOO_LONG;
    return self.getProperty(property, buffer, size, line);
}

int writeRef(DskObject& self, const KomClassFeatureLevel& property, const DskObject* value,
             uint32_t line) {
    return self.setProperty(property, value ? value->getOid() : DskObjectId{}, line);
}

// ---- messages -------------------------------------------------------------------

int askObject(const DskObject& self, const char* message, DskParam* parameters, DskObject& out,
              uint32_t line, PUsage resultFlag) {
    DskParam result = objectResult(resultFlag);
    if (int rc = self.sendMsg(message, parameters, &result, line)) return rc;
    DskObjectId oid{};
    if (!objectAnswer(result, oid)) return KOM_ERR_WRONG_FORMAT;
    out.setOid(oid);
    return 0;
}

int askObjectByName(const DskObject& self, const char* message, const char* name,
                    DskObject& out, uint32_t line) {
    DskParam parameter = textCell(name);
    return askObject(self, message, &parameter, out, line);
}

int create(const DskObject& self, const char* message, const DskObject* argument, DskObject& out,
           uint32_t line) {
    DskParam parameter = objectCell(argument);
    return askObject(self, message, &parameter, out, line, USAGE_OUTPUT);
}

int notice(const DskObject& self, const char* message, DskParam* parameters, DskObject& out,
           uint32_t line) {
    DskParam result = objectResult(USAGE_CONSTANT);
    int rc = self.sendMsg(message, parameters, &result, line);
    DskObjectId oid{};
    if (objectAnswer(result, oid)) out.setOid(oid);
    return rc;
}

// ---- dictionaries -----------------------------------------------------------------

namespace {

int lookUpKey(const DskObject& self, const KomClassFeatureLevel& dictionary, DskParam& key,
              DskObject& out, bool strict, uint32_t line) {
    DskMemberKeyDictionary dict;
    int rc = self.getProperty(dictionary, dict, line);
    if (rc && strict) return rc;
    return dict.getAtKey(&key, out, line);
}

} // namespace

int lookUp(const DskObject& self, const KomClassFeatureLevel& dictionary, const char* name,
           DskObject& out, uint32_t line) {
    DskParam key = textCell(name);
    return lookUpKey(self, dictionary, key, out, false, line);
}

int lookUp(const DskObject& self, const KomClassFeatureLevel& dictionary, uint32_t number,
           DskObject& out, uint32_t line) {
    DskParam key = integerCell(int32_t(number));
    return lookUpKey(self, dictionary, key, out, false, line);
}

int lookUpStrict(const DskObject& self, const KomClassFeatureLevel& dictionary, const char* name,
                 DskObject& out, uint32_t line) {
    DskParam key = textCell(name);
    return lookUpKey(self, dictionary, key, out, true, line);
}

int addNew(KomColl& values, const DskObjectId& oid) {
    DskObject* proxy = createInst(oid);
    if (!proxy) return KOM_ERR_NO_MEMORY;
    if (!values.add(proxy)) {
        delete proxy;
        return KOM_ERR_NO_MEMORY;
    }
    return 0;
}

} // namespace proxy_ops
