// Text forms of index entries and index blocks, and the key-order check of
// one block. Everything here reads blocks and never changes them.
//
// Entry texts, by index kind (E = entry size):
//   16 objects      E 22  key: the ShortDskObjectId at 0      full: (u64 at 6)(u64 at 14)
//   17 sub-objects  E 26  key: the OidKey at 0                full: (u64 at 10)(u64 at 18)
//   19 free space   E 20  key: "[" u32 at 0 "," u64 at 4 "]"  full: (u64 at 4)(u64 at 12)
//   20 locks        E 36  key: the OidKeys at 0 and 10        full: (u64 at 20)(u64 at 28)
//   21 object state E 42  key: the DskObjectId at 0
//                         full: (i32 at 14, 0x<u32 at 18>, u32 at 22, u64 at 26)(u64 at 34)
// The full text is the key text followed by the two parenthesised parts;
// identifiers are in OidFormatter's text form, numbers in decimal.
//
// The texts of the index journal records (key and block operations) are the
// journal record formatter's.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "kos_export.h"

namespace zev {

class DbMsgLog;

// E of an index kind (16, 17, 19, 20, 21); 0 for any other kind.
KOS_EXPORT uint32_t indexKindEntrySize(uint32_t kind);

// The key text, or the full text, of an entry of the kind; false, with
// nothing written, for a kind without entries.
KOS_EXPORT bool writeIndexKeyText(uint32_t kind, const uint8_t* entry, std::ostream& out);
KOS_EXPORT bool writeIndexEntryText(uint32_t kind, const uint8_t* entry, std::ostream& out);

// Writes the dump of an index block of the kind to the log at log level
// (logLocal): "entries=%d, left block=%I64u, audit lsn=(%u, %u)", then one
// line of the key texts of each run of up to ten entries, with nothing
// between them (a kind without entry texts: the first line only). Returns
// 0. The block's entry count is trusted only as far as its length holds
// entries.
KOS_EXPORT int dumpIndexBlock(uint32_t kind, const uint8_t* block, DbMsgLog& log);

// The key-order check of an object (16) or sub-object (17) index block:
// the number of entries whose key is not greater than the one before (the
// first entry is compared with an all-zero key), each reported to the
// calling thread's log as "*** key out of sequence at entry %u, value: %s".
KOS_EXPORT uint32_t checkIndexBlockKeys(uint32_t kind, const uint8_t* block);

} // namespace zev
