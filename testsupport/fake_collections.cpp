#include "fake_collections.h"

#include <algorithm>
#include <cstring>

#include "fake_kernel_agents.h"
#include "kom_errors.h"
#include "kom_params.h"

namespace kelptest {

namespace {

std::string keyOf(const DskObjectId& oid) {
    return std::to_string(classNumberOf(lifetimeClassIdOf(oid))) + "." + std::to_string(oid.instId);
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// Dictionary keys in order: numbers by value, texts byte by byte.
bool keyLess(const std::string& a, const std::string& b) {
    if (allDigits(a) && allDigits(b) && a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// The key a cell holds: a text, a number, an identifier.
std::string keyText(const DskParam* cell) {
    if (!cell) return "";
    switch (cell->header.format) {
    case DSKINTEGER:
        return std::to_string(cell->body.integer);
    case DSKOBJECTID:
        return keyOf(cell->body.oid);
    default: {
        const char* text = nullptr;
        uint32_t length = 0;
        if (paramGetString(cell, text, length)) return describeCell(cell);
        return std::string(text ? text : "", text ? length : 0);
    }
    }
}

// The i-th entry of a parameter cell (a list, or the cell itself as entry 0).
const DskParam* parameter(const DskParam* parameters, unsigned i) {
    if (!parameters) return nullptr;
    if (parameters->header.format != DSKPARAMLIST) return i == 0 ? parameters : nullptr;
    return i < parameters->body.parameterList.entries ? parameters->body.parameterList.param[i]
                                                       : nullptr;
}

DskObjectId oidParameter(const DskParam* parameters, unsigned i) {
    const DskParam* cell = parameter(parameters, i);
    DskObjectId oid{};
    if (cell && cell->header.format == DSKOBJECTID) oid = cell->body.oid;
    return oid;
}

int32_t integerParameter(const DskParam* parameters, unsigned i) {
    const DskParam* cell = parameter(parameters, i);
    return cell && cell->header.format == DSKINTEGER ? cell->body.integer : 0;
}

void answerOid(DskParam* result, const DskObjectId& oid) {
    if (!result) return;
    result->header.format = DSKOBJECTID;
    result->body.oid = oid;
}

void answerInteger(DskParam* result, int32_t value) {
    if (!result) return;
    result->header.format = DSKINTEGER;
    result->body.integer = value;
}

void answerBoolean(DskParam* result, bool value) {
    if (!result) return;
    result->header.format = DSKBOOLEAN;
    result->body.boolean = value ? 1 : 0;
}

} // namespace

DskObjectId FakeCollections::make(FakeProcessAgent& agent, uint16_t classNumber, Kind kind,
                                  const std::string& keyFeature) {
    DskObjectId oid = agent.addObject(persistentClassIdOf(classNumber));
    Collection& collection = collections_[keyOf(oid)];
    collection.kind = kind;
    collection.keyFeature = keyFeature;
    return oid;
}

DskObjectId FakeCollections::makeSet(FakeProcessAgent& agent, uint16_t classNumber) {
    return make(agent, classNumber, Kind::Set, "");
}

DskObjectId FakeCollections::makeArray(FakeProcessAgent& agent, uint16_t classNumber) {
    return make(agent, classNumber, Kind::Array, "");
}

DskObjectId FakeCollections::makeDictionary(FakeProcessAgent& agent, uint16_t classNumber,
                                            const std::string& keyFeature) {
    return make(agent, classNumber, Kind::Dictionary, keyFeature);
}

void FakeCollections::insertSorted(Collection& collection, const std::string& key,
                                   const DskObjectId& member) {
    auto& entries = collection.entries;
    // Keys put in ascending order (large test dictionaries) go to the end at
    // once.
    if (entries.empty() || keyLess(entries.back().first, key)) {
        entries.push_back({key, member});
        return;
    }
    auto at = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (at != entries.end()) {
        at->second = member;
        return;
    }
    at = std::find_if(entries.begin(), entries.end(),
                      [&](const auto& entry) { return keyLess(key, entry.first); });
    entries.insert(at, {key, member});
}

void FakeCollections::append(const DskObjectId& collection, const DskObjectId& member) {
    collections_[keyOf(collection)].entries.push_back({"", member});
}

void FakeCollections::put(const DskObjectId& dictionary, const std::string& key,
                          const DskObjectId& member) {
    insertSorted(collections_[keyOf(dictionary)], key, member);
}

std::vector<DskObjectId> FakeCollections::members(const DskObjectId& collection) const {
    std::vector<DskObjectId> result;
    auto found = collections_.find(keyOf(collection));
    if (found != collections_.end())
        for (const auto& entry : found->second.entries)
            result.push_back(entry.second);
    return result;
}

bool FakeCollections::isCollection(const DskObjectId& oid) const {
    return collections_.count(keyOf(oid)) != 0;
}

bool FakeCollections::handle(FakeProcessAgent& agent, const DskObjectId& receiver,
                             const std::string& message, DskParam* parameters, DskParam* result,
                             int& rc) {
    std::string key = keyOf(receiver);
    auto collection = collections_.find(key);
    if (collection != collections_.end())
        return collectionMessage(agent, collection->second, receiver, message, parameters, result,
                                 rc);
    auto iterator = iterators_.find(key);
    if (iterator != iterators_.end())
        return iteratorMessage(iterator->second, message, parameters, result, rc);
    return false;
}

void FakeCollections::answerBatch(const std::string& key, std::vector<DskObjectId> oids,
                                  DskParam* result) {
    ++batchRequests_;
    if (!result) return;
    Batch& batch = batches_[key];
    if (!result->header.more) batch = Batch{std::move(oids), 0};
    ShortDskObjectIdList& list = result->body.shortOidList;
    result->header.format = DSKSHORTOIDLIST;
    list.count = 0;
    uint32_t room = std::min<uint32_t>(this->batch, DSKSHORTOIDLIST_MAX_ENTRIES);
    while (batch.next < batch.oids.size() && list.count < room) {
        const DskObjectId& oid = batch.oids[batch.next++];
        list.oids[list.count++] = {oid.classId, oid.instId};
    }
    result->header.more = batch.next < batch.oids.size() ? 1 : 0;
}

bool FakeCollections::collectionMessage(FakeProcessAgent& agent, Collection& collection,
                                        const DskObjectId& receiver, const std::string& message,
                                        DskParam* parameters, DskParam* result, int& rc) {
    rc = 0;
    auto& entries = collection.entries;
    std::vector<DskObjectId> all;
    for (const auto& entry : entries)
        all.push_back(entry.second);
    auto positionOf = [&](const DskObjectId& member) -> size_t {
        for (size_t i = 0; i < all.size(); ++i)
            if (oidsEqual(all[i], member)) return i + 1;
        return 0;
    };
    // Array positions count from 1.
    auto validIndex = [&](int32_t index) { return index >= 1 && size_t(index) <= entries.size(); };

    if (message == "size") {
        answerInteger(result, int32_t(entries.size()));
    } else if (message == "first") {
        answerOid(result, all.empty() ? DskObjectId{} : all.front());
    } else if (message == "last") {
        answerOid(result, all.empty() ? DskObjectId{} : all.back());
    } else if (message == "includes") {
        answerBoolean(result, positionOf(oidParameter(parameters, 0)) != 0);
    } else if (message == "getAtKey") {
        std::string wanted = keyText(parameter(parameters, 0));
        DskObjectId found{};
        for (const auto& entry : entries)
            if (entry.first == wanted) found = entry.second;
        answerOid(result, found);
    } else if (message == "putAtKey") {
        insertSorted(collection, keyText(parameter(parameters, 0)), oidParameter(parameters, 1));
    } else if (message == "removeKey") {
        std::string wanted = keyText(parameter(parameters, 0));
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.first == wanted; }),
                      entries.end());
    } else if (message == "add") {
        DskObjectId member = oidParameter(parameters, 0);
        if (collection.kind == Kind::Dictionary) {
            FakeObject* object = agent.find(member);
            auto text = object ? object->texts.find(collection.keyFeature)
                               : std::map<std::string, std::string>::iterator();
            if (!object || text == object->texts.end()) {
                rc = KOM_ERR_PROPERTY_NOT_FOUND;
                return true;
            }
            insertSorted(collection, text->second, member);
        } else {
            entries.push_back({"", member});
        }
    } else if (message == "at" || message == "removeAt") {
        int32_t index = integerParameter(parameters, 0);
        answerOid(result, validIndex(index) ? all[size_t(index - 1)] : DskObjectId{});
        if (message == "removeAt" && validIndex(index)) entries.erase(entries.begin() + index - 1);
    } else if (message == "atPut" || message == "replace") {
        int32_t index = integerParameter(parameters, 0);
        if (validIndex(index)) entries[size_t(index - 1)].second = oidParameter(parameters, 1);
    } else if (message == "insert") {
        int32_t index = integerParameter(parameters, 0);
        if (index >= 1 && size_t(index) <= entries.size() + 1)
            entries.insert(entries.begin() + index - 1, {"", oidParameter(parameters, 1)});
    } else if (message == "indexOf") {
        answerInteger(result, int32_t(positionOf(oidParameter(parameters, 0))));
    } else if (message == "startKeyGtr") {
        // (key, iterator): the iterator then stands before the first entry
        // whose key is greater.
        std::string wanted = keyText(parameter(parameters, 0));
        auto iterator = iterators_.find(keyOf(oidParameter(parameters, 1)));
        if (iterator == iterators_.end()) {
            rc = KOM_ERR_OBJECT_NOT_FOUND;
            return true;
        }
        auto after = std::upper_bound(
            entries.begin(), entries.end(), wanted,
            [](const std::string& key, const auto& entry) { return keyLess(key, entry.first); });
        iterator->second.position = size_t(after - entries.begin());
    } else if (message == "createIterator") {
        DskObjectId iterator = agent.addObject(transientClassIdOf(96));
        iterators_[keyOf(iterator)] = Iterator{receiver, 0};
        answerOid(result, iterator);
    } else if (message == "_values") {
        answerBatch(keyOf(receiver) + "/" + message, all, result);
    } else if (message == "_valuesAt" || message == "_valuesAtReversed") {
        int32_t position = integerParameter(parameters, 0);
        std::vector<DskObjectId> chosen;
        if (message == "_valuesAt") {
            for (size_t i = position > 0 ? size_t(position - 1) : 0; i < all.size(); ++i)
                chosen.push_back(all[i]);
        } else {
            for (size_t i = std::min<size_t>(position > 0 ? size_t(position) : 0, all.size());
                 i-- > 0;)
                chosen.push_back(all[i]);
        }
        answerBatch(keyOf(receiver) + "/" + message, chosen, result);
    } else {
        return false;
    }
    return true;
}

bool FakeCollections::iteratorMessage(Iterator& iterator, const std::string& message,
                                      DskParam* parameters, DskParam* result, int& rc) {
    rc = 0;
    static const std::vector<std::pair<std::string, DskObjectId>> none;
    auto owner = collections_.find(keyOf(iterator.collection));
    const auto& all = owner != collections_.end() ? owner->second.entries : none;
    if (message == "next" || message == "back") {
        DskObjectId entry{};
        bool found = false;
        if (message == "next" && iterator.position < all.size()) {
            entry = all[iterator.position++].second;
            found = true;
        } else if (message == "back" && iterator.position > 0) {
            entry = all[--iterator.position].second;
            found = true;
        }
        if (parameters && parameters->header.format != DSKPARAMLIST) {
            parameters->header.format = DSKOBJECTID;
            parameters->body.oid = entry;
        }
        answerBoolean(result, found);
    } else if (message == "getCurrentKey") {
        // The key of the entry the last next gave, as an Integer when it is
        // a number.
        if (iterator.position == 0 || iterator.position > all.size()) {
            rc = KOM_ERR_OBJECT_NOT_FOUND;
            return true;
        }
        const std::string& key = all[iterator.position - 1].first;
        if (allDigits(key))
            answerInteger(result, int32_t(std::stol(key)));
        else
            answerOid(result, DskObjectId{});
    } else if (message == "reset") {
        iterator.position = 0;
    } else if (message == "getCollection") {
        answerOid(result, iterator.collection);
    } else {
        return false;
    }
    return true;
}

} // namespace kelptest
