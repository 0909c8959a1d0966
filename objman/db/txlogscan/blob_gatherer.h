// The whole blob around a blob record: every record of the record's
// transaction that concerns the same blob, found back through the
// transaction's prior positions and forward to its commit or abort, across
// the journals of the directory; from them the blob's data before and
// after the transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "journal/journal_records.h"
#include "kelp_string.h"

namespace kji {

struct FullBlob {
    std::vector<uint8_t> before; // empty when the blob did not exist before
    std::vector<uint8_t> after;  // empty when the transaction deleted it
    uint32_t fullLength = 0;     // the after data's length, else the before data's
    bool continuation = false;   // an earlier record of the transaction concerns the blob
    bool complete = false;       // every record of each chain was found
};

// record: a record of operation 2 read from journal directory. 0; 3098 for
// a record body or blob image that contradicts itself; 3018; the reader's
// errors other than a missing journal or the end of the stream (which only
// leave the blob incomplete).
int gatherFullBlob(const KelpTextString& directory, const zev::AuditRecord* record,
                   FullBlob& blob);

} // namespace kji
