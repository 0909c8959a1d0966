// Collections and iterators for the test process agent: sets, arrays and
// dictionaries kept in memory, answering the collection and iterator
// messages the proxies send (size, first, last, includes, getAtKey,
// putAtKey, removeKey, add, at, atPut, insert, replace, removeAt, indexOf,
// createIterator, the batch messages _values, _valuesAt and
// _valuesAtReversed, startKeyGtr; next, back, reset, getCurrentKey and
// getCollection of an iterator).
//
// A batch message answers at most `batch` short identifiers per reply and
// sets the reply's more byte while more are to come; a request whose reply
// cell arrives with the more byte set goes on where the one before ended.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dsk_param.h"
#include "dsk_types.h"

namespace kelptest {

class FakeProcessAgent;

class FakeCollections {
public:
    // Short identifiers per reply of a batch message.
    uint32_t batch = DSKSHORTOIDLIST_MAX_ENTRIES;

    // A new collection object of the class in the agent's memory. A
    // dictionary files a member given to "add" under the member's text
    // property of the feature key ("c:f", e.g. "52:6" for a schema entity's
    // name).
    DskObjectId makeSet(FakeProcessAgent& agent, uint16_t classNumber = 72);
    DskObjectId makeArray(FakeProcessAgent& agent, uint16_t classNumber = 79);
    DskObjectId makeDictionary(FakeProcessAgent& agent, uint16_t classNumber = 77,
                               const std::string& keyFeature = "52:6");

    // Appends to a set or an array; puts into a dictionary under the key.
    void append(const DskObjectId& collection, const DskObjectId& member);
    void put(const DskObjectId& dictionary, const std::string& key, const DskObjectId& member);
    // The members in order (dictionaries: by key), or empty.
    std::vector<DskObjectId> members(const DskObjectId& collection) const;
    bool isCollection(const DskObjectId& oid) const;
    // The requests of the batch messages so far.
    int batchRequests() const { return batchRequests_; }

    // Answers the message when the receiver is one of these collections or
    // iterators and the message one of theirs: true, with its result in rc.
    bool handle(FakeProcessAgent& agent, const DskObjectId& receiver, const std::string& message,
                DskParam* parameters, DskParam* result, int& rc);

private:
    enum class Kind { Set, Array, Dictionary };
    struct Collection {
        Kind kind = Kind::Set;
        std::vector<std::pair<std::string, DskObjectId>> entries; // key (dictionaries) and member
        std::string keyFeature;
    };
    struct Iterator {
        DskObjectId collection{};
        size_t position = 0; // entries before the cursor
    };
    struct Batch {
        std::vector<DskObjectId> oids;
        size_t next = 0;
    };

    DskObjectId make(FakeProcessAgent& agent, uint16_t classNumber, Kind kind,
                     const std::string& keyFeature);
    bool collectionMessage(FakeProcessAgent& agent, Collection& collection,
                           const DskObjectId& receiver, const std::string& message,
                           DskParam* parameters, DskParam* result, int& rc);
    bool iteratorMessage(Iterator& iterator, const std::string& message, DskParam* parameters,
                         DskParam* result, int& rc);
    void answerBatch(const std::string& key, std::vector<DskObjectId> oids, DskParam* result);
    void insertSorted(Collection& collection, const std::string& key, const DskObjectId& member);

    std::map<std::string, Collection> collections_; // by "classNumber.instance"
    std::map<std::string, Iterator> iterators_;
    std::map<std::string, Batch> batches_; // by receiver and message
    int batchRequests_ = 0;
};

} // namespace kelptest
