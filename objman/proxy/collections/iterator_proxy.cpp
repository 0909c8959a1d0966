// The iterator proxy: the entry comes back in the parameter cell, whether
// there was one in the result cell.
#include "dsk_collections.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgGetCollection = "getCollection";
constexpr const char* MsgNext = "next";
constexpr const char* MsgBack = "back";
constexpr const char* MsgReset = "reset";

} // namespace

int DskIterator::getCollection(DskCollection& collection, uint32_t line) const {
    return askObject(*this, MsgGetCollection, nullptr, collection, line, USAGE_OUTPUT);
}

int DskIterator::step(const char* message, DskObject& value, bool* found, uint32_t line) const {
    DskParam entry = objectResult(USAGE_OUTPUT);
    DskParam result = booleanResult(USAGE_OUTPUT);
    if (int rc = sendMsg(message, &entry, &result, line)) return rc;
    DskObjectId oid{};
    if (!objectAnswer(entry, oid) || result.header.format != DSKBOOLEAN)
        return KOM_ERR_WRONG_FORMAT;
    value.setOid(oid);
    if (found) *found = result.body.boolean != 0;
    return 0;
}

int DskIterator::next(DskObject& value, bool* found, uint32_t line) const {
    return step(MsgNext, value, found, line);
}

int DskIterator::back(DskObject& value, bool* found, uint32_t line) const {
    return step(MsgBack, value, found, line);
}

int DskIterator::reset(uint32_t line) const {
    return sendMsg(MsgReset, nullptr, nullptr, line);
}
