// Redo and undo of the index journal records: block operations (update
// subtype 19), key operations (18) and the whole-block deletion and
// undeletion records (17, 20), for the object (16), sub-object (17) and
// free-space (19) indexes of a database file. Any other index kind is an
// internal error: the lock and object-state indexes write no records.
//
// The entry points are members of IndexedFile (declared there, in the
// section "Index audit: redo and undo", implemented in index_audit.cpp):
//
//   redoIndexBlockOp(lsn, kind, blockAddress, op, opLength)
//       Redo of a subtype-19 record (ordinary or compensation) at its LSN
//       on the tree of `kind`. Ops 3-9 follow the block-LSN rule: applied
//       only when the block is not avail and its LSN is null, older than
//       lsn or equal to the record's prior block LSN; skipped otherwise.
//       Ops 1, 2, 10, 11, 12 apply unconditionally (they initialise or free
//       a whole block). Never called for op 13 (undo-only records are not
//       redone). Takes no tree mutex: callers run before users are admitted.
//       0, 3078 (a block check failed; logged with the block dump), or a
//       cache error.
//   redoDeleteIndexBlock / redoUndeleteIndexBlock
//       Redo of subtypes 17 and 20: the redo of ops 10 and 12.
//   undoIndexKeyOp(user, record, op, opLength, chainLSN, callback, context)
//       Logical undo of a subtype-18 update record under the tree mutex:
//       the inverse key operation runs without its own key record (its
//       block operations are journalled as usual), then a subtype-18
//       compensation record with the undone record's body is written for
//       the user's transaction. 0, or 3085 (logged; no compensation).
//   undoIndexBlockOp(user, record, op, opLength, chainLSN, callback, context)
//       Physical undo of a subtype-19 update record under the tree mutex,
//       with its subtype-19 compensation record. 0, 3078 (a check failed:
//       block unchanged and no compensation, or a key-order check failed
//       after the change, whose compensation is written), 3018, or a cache
//       or index-space error.
//   undoDeleteIndexBlock(user, record, chainLSN, callback, context)
//       Undo of a subtype-17 record: the undo of op 10.
//
// Compensation records: prior LSN = the later of chainLSN and the
// transaction's last LSN (the logical undo's own block records come in
// between), undo LSN = the undone record's undo LSN or, when null, its
// prior LSN (null for a key record whose own undo LSN is null: it began
// its transaction's chain), so a later recovery redoes the undo instead of
// undoing twice. They are written only when the user's changes are
// journalled, before the block changes; the block then takes the
// compensation record's LSN. callback (may be null) sees each compensation
// record as written.
//
// The secondary's replay (DbFile::replayIndexBlockOp, endReplayedIndexKeyOp,
// endReplayedObjectDelete, resetReplayedIndexOps; declared in db_file.h,
// since it holds the file's write lock) keeps readers of the file waiting
// while a key operation is half replayed.
#pragma once

#include <cstdint>

#include "files/indexed_file.h"
#include "index/btree.h"
#include "journal/journal_records.h"
#include "kom_lsn.h"

namespace zev {

// True for the index kinds whose blocks are journalled (16, 17, 19).
constexpr bool isAuditedIndexKind(uint32_t kind) {
    return kind == 16 || kind == 17 || kind == 19;
}

} // namespace zev
