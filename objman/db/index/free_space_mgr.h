// Free space of a database file: the data of the journal record that changes
// an avail-chain field of the file header, and the journal seam the file
// writes it through. The operations themselves are IndexedFile members
// (indexed_file.h, "Free space"; free_space_mgr.cpp).
//
// FileIndexOp is the 20-byte data of an update record of subtype 35
// (UPD_FILE_SPACE_OP, kind 144, address (file number, 0)), little-endian:
//    0 u32 operation: 4 SetFirstAvail ("<set fa>"), 5 SetLastAvail ("<set la>")
//    4 u64 old value of the header field
//   12 u64 new value of the header field
// A compensation carries {operation, undone new value, undone old value}.
#pragma once

#include <cstdint>

#include "journal/journal_records.h"
#include "kos_export.h"

namespace zev {

struct KOS_EXPORT FileIndexOp {
    enum Operation : uint32_t {
        SetFirstAvail = FILE_SPACE_SET_FIRST_AVAIL,
        SetLastAvail = FILE_SPACE_SET_LAST_AVAIL,
    };
    static constexpr uint32_t Size = FileSpaceOpDataLength;

    uint32_t operation = SetFirstAvail;
    uint64_t oldValue = 0;
    uint64_t newValue = 0;

    void encode(uint8_t* p) const;
    // p holds Size bytes.
    static FileIndexOp decode(const uint8_t* p);
};
static_assert(FileIndexOp::Size == 4 + 8 + 8);

} // namespace zev
