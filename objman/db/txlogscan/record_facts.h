// What a session tells of one journal record: its type code, its operation
// code, the object it concerns and the classes the filters test; and where
// the record images lie in the body of a record that changes a stored
// object.
//
// Operation codes (README, "Record type and operation codes"): an update or
// compensation record whose subtype changes a stored object record (create,
// delete, after, before, undelete and the delta subtypes) gets the code of
// the record kind it changes: 1 object, 2 blob or blob segment, 3
// collection block, 9 collection header. Every other record gets 0.
//
// Every field is read through the record layouts of journal_records.h and
// db_record.h, and every length taken from a body is checked against the
// record before it is used: a body that announces more than it holds is
// 3098. The record itself must be whole (getLength() bytes).
#pragma once

#include <cstdint>

#include "db_errors.h"
#include "dsk_types.h"
#include "journal/delta_image.h"
#include "journal/journal_records.h"

namespace kji {

enum Operation : int {
    OpNone = 0,
    OpObject = 1,
    OpBlob = 2,
    OpCollectionBlock = 3,
    OpCollectionHeader = 9,
};

// The body of an update or compensation record of an object operation.
struct ObjectChange {
    uint8_t subtype = 0;
    uint8_t kind = 0; // the changed record's type code (live form)
    uint16_t fileNumber = 0;
    uint64_t fileAddress = 0;
    // A record image carried whole: create, after, before (the image) and
    // delete, undelete (the image after the key; may be empty).
    const uint8_t* image = nullptr;
    uint32_t imageLength = 0;
    const uint8_t* key = nullptr; // delete and undelete: the 10-byte key
    // The delta subtypes 7 to 12.
    bool delta = false;
    bool fullDelta = false;     // old-and-new entries (7, 8, 11, 12)
    zev::DeltaHeader header;
    const uint8_t* deltaOid = nullptr;  // the 14-byte identifier in the prefix
    const uint8_t* deltaBytes = nullptr; // header.length bytes after the prefix
    const uint8_t* storedBefore = nullptr; // before-image deltas (9, 10)
    uint32_t storedBeforeLength = 0;
    const uint8_t* entries = nullptr;
    uint32_t entriesLength = 0;
};

struct RecordFacts {
    int type = 0;
    int operation = OpNone;
    DskObjectId object{}; // zero when the record names no object
    // Class number the class filters and the access modes test: the
    // parent's for operations 2 and 3, the object's own otherwise.
    uint16_t testedClass = 0;
    // Operations 3 and 9: the class numbers of the collection's owner (the
    // parent) and of the collection itself.
    uint16_t ownerClass = 0;
    uint16_t collectionClass = 0;
};

// The operation code of an update or compensation record (0 for others).
int operationOf(const zev::AuditRecord* record);

// Locates the parts of a record whose operation is not 0. 0 or 3098.
int readObjectChange(const zev::AuditRecord* record, ObjectChange& change);

// The facts of any record. 0 or 3098.
int readRecordFacts(const zev::AuditRecord* record, RecordFacts& facts);

// The edition held by a stored record image (0 when its type holds none).
// 0 or 3098 when the image is too short for it.
int imageEdition(const uint8_t* image, uint32_t length, uint32_t& edition);

} // namespace kji
