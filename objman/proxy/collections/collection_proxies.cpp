// The collection, dictionary and array proxies: one message per operation.
#include <cstring>

#include "base/short_oid_batches.h"
#include "dsk_collections.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgCreateIterator = "createIterator";
constexpr const char* MsgSize = "size";
constexpr const char* MsgFirst = "first";
constexpr const char* MsgLast = "last";
constexpr const char* MsgIncludes = "includes";
constexpr const char* MsgGetAtKey = "getAtKey";
constexpr const char* MsgRemoveKey = "removeKey";
constexpr const char* MsgPutAtKey = "putAtKey";
constexpr const char* MsgAdd = "add";
constexpr const char* MsgAt = "at";
constexpr const char* MsgAtPut = "atPut";
constexpr const char* MsgRemoveAt = "removeAt";
constexpr const char* MsgInsert = "insert";
constexpr const char* MsgReplace = "replace";
constexpr const char* MsgIndexOf = "indexOf";
constexpr const char* MsgValuesAt = "_valuesAt";
constexpr const char* MsgValuesAtReversed = "_valuesAtReversed";

} // namespace

// ---- DskCollection ----------------------------------------------------------------

int DskCollection::createIterator(DskIterator* iterator, uint32_t line) const {
    if (iterator) iterator->makeOidNull();
    DskParam result = objectResult(USAGE_CONSTANT);
    int rc = sendMsg(MsgCreateIterator, nullptr, &result, line);
    if (rc == 0 && iterator) {
        DskObjectId oid{};
        iterator->setOid(objectAnswer(result, oid) ? oid : result.body.oid);
    }
    return rc;
}

int DskCollection::getSize(uint32_t* size, uint32_t line) const {
    DskParam result = proxy_cells::valueCell(DSKINTEGER, USAGE_OUTPUT);
    if (int rc = sendMsg(MsgSize, nullptr, &result, line)) return rc;
    if (result.header.format != DSKINTEGER) return KOM_ERR_WRONG_FORMAT;
    if (size) *size = uint32_t(result.body.integer);
    return 0;
}

int DskCollection::isEmpty(bool* empty, uint32_t line) const {
    uint32_t size = 0;
    if (int rc = getSize(&size, line)) return rc;
    if (empty) *empty = size == 0;
    return 0;
}

int DskCollection::first(DskObject& member, uint32_t line) const {
    return askObject(*this, MsgFirst, nullptr, member, line, USAGE_OUTPUT);
}

int DskCollection::last(DskObject& member, uint32_t line) const {
    return askObject(*this, MsgLast, nullptr, member, line, USAGE_OUTPUT);
}

int DskCollection::includes(const DskObject* object, bool* found, uint32_t line) const {
    DskParam parameter = objectCell(object);
    DskParam result = booleanResult(USAGE_CONSTANT);
    int rc = sendMsg(MsgIncludes, &parameter, &result, line);
    if (rc == 0 && found && result.header.format == DSKBOOLEAN) *found = result.body.boolean != 0;
    return rc;
}

// ---- DskDictionary -----------------------------------------------------------------

int DskDictionary::getAtKey(DskParam* key, DskObject& member, uint32_t line) const {
    return askObject(*this, MsgGetAtKey, key, member, line);
}

int DskDictionary::getAtKey(DskParam* key, DskObject*& member, uint32_t line) const {
    member = nullptr;
    DskParam result = objectResult(USAGE_CONSTANT);
    if (int rc = sendMsg(MsgGetAtKey, key, &result, line)) return rc;
    DskObjectId oid{};
    member = createInst(objectAnswer(result, oid) ? oid : result.body.oid);
    return member ? 0 : KOM_ERR_NO_MEMORY;
}

int DskDictionary::getAtKey(const char* key, DskObject& member, uint32_t line) const {
    DskParam cell = textCell(key);
    return getAtKey(&cell, member, line);
}

int DskDictionary::removeKey(const char* key, uint32_t line) const {
    DskParam cell = textCell(key);
    return sendMsg(MsgRemoveKey, &cell, nullptr, line);
}

// ---- DskExtKeyDictionary -------------------------------------------------------------

int DskExtKeyDictionary::put(DskParam& key, const DskObject* member, uint32_t line) const {
    DskParam value = objectCell(member);
    ParamList list{&key, &value};
    return sendMsg(MsgPutAtKey, list.cell(), nullptr, line);
}

int DskExtKeyDictionary::putAtKey(const char* key, const DskObject* member, uint32_t line) const {
    DskParam cell = textCell(key);
    return put(cell, member, line);
}

int DskExtKeyDictionary::putAtKey(uint32_t key, const DskObject* member, uint32_t line) const {
    DskParam cell = integerCell(int32_t(key));
    return put(cell, member, line);
}

int DskExtKeyDictionary::putAtKey(double key, const DskObject* member, uint32_t line) const {
    DskParam cell = proxy_cells::valueCell(DSKREAL8, USAGE_CONSTANT);
    cell.body.real8 = key;
    return put(cell, member, line);
}

int DskExtKeyDictionary::putAtKey(const DskObject* key, const DskObject* member,
                                  uint32_t line) const {
    DskParam cell = objectCell(key);
    return put(cell, member, line);
}

int DskExtKeyDictionary::putAtKey(const DskTimeStamp* key, const DskObject* member,
                                  uint32_t line) const {
    DskParam cell = proxy_cells::valueCell(DSKTIMESTAMP, USAGE_CONSTANT);
    if (key) cell.body.timeStamp = *key;
    return put(cell, member, line);
}

int DskExtKeyDictionary::putAtDateKey(const uint32_t* date, const DskObject* member,
                                      uint32_t line) const {
    DskParam cell = proxy_cells::valueCell(DSKDATE, USAGE_CONSTANT);
    if (date) cell.body.date = *date;
    return put(cell, member, line);
}

int DskExtKeyDictionary::putAtTimeKey(const uint32_t* time, const DskObject* member,
                                      uint32_t line) const {
    DskParam cell = proxy_cells::valueCell(DSKTIME, USAGE_CONSTANT);
    if (time) cell.body.time = *time;
    return put(cell, member, line);
}

// ---- DskMemberKeyDictionary ------------------------------------------------------------

int DskMemberKeyDictionary::add(const DskObject* member, uint32_t line) const {
    DskParam parameter = objectCell(member);
    return sendMsg(MsgAdd, &parameter, nullptr, line);
}

// ---- DskArray --------------------------------------------------------------------------

int DskArray::at(uint32_t index, DskObject& member, uint32_t line) const {
    DskParam parameter = integerCell(int32_t(index));
    return askObject(*this, MsgAt, &parameter, member, line);
}

int DskArray::sendIndexAndMember(const char* message, uint32_t index, const DskObject* member,
                                 uint32_t line) const {
    DskParam position = integerCell(int32_t(index));
    DskParam value = objectCell(member);
    ParamList list{&position, &value};
    return sendMsg(message, list.cell(), nullptr, line);
}

int DskArray::atPut(uint32_t index, const DskObject* member, uint32_t line) const {
    return sendIndexAndMember(MsgAtPut, index, member, line);
}

int DskArray::removeAt(uint32_t index, DskObject& member, uint32_t line) const {
    DskParam parameter = integerCell(int32_t(index));
    return askObject(*this, MsgRemoveAt, &parameter, member, line);
}

int DskArray::insert(uint32_t index, const DskObject* member, uint32_t line) const {
    return sendIndexAndMember(MsgInsert, index, member, line);
}

int DskArray::replace(uint32_t index, const DskObject* member, uint32_t line) const {
    return sendIndexAndMember(MsgReplace, index, member, line);
}

int DskArray::indexOf(const DskObject* member, uint32_t* index, uint32_t line) const {
    DskParam parameter = objectCell(member);
    DskParam result = integerCell(0);
    int rc = sendMsg(MsgIndexOf, &parameter, &result, line);
    if (rc == 0 && index) *index = uint32_t(result.body.integer);
    return rc;
}

int DskArray::valuesAt(uint32_t position, KomColl& values, uint32_t line) const {
    return valuesPos(MsgValuesAt, position, values, line);
}

int DskArray::valuesAtReversed(uint32_t position, KomColl& values, uint32_t line) const {
    return valuesPos(MsgValuesAtReversed, position, values, line);
}

int DskArray::valuesPos(const char* message, uint32_t position, KomColl& values,
                        uint32_t line) const {
    DskParam parameter = integerCell(int32_t(position));
    return appendShortOidBatches(*this, message, &parameter, values, line);
}
