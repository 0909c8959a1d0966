// The object-identifier remap file of bootstrap replication.
//
// A node that replicates from a peer whose built-in objects carry other
// identifiers names a remap file in [KelpCommandLine] bootstrapReplicate.
// Each line of the file pairs a peer identifier with a local one as
// "<class>.<instance> <class>.<instance>" (decimal, none of the four numbers
// 0; a line mapping an identifier to itself is skipped; blank lines are
// allowed). While the file is loaded, identifiers received from the peer are
// mapped forward and identifiers sent to it are mapped back.
#pragma once

#include <cstdint>

#include "dsk_types.h"
#include "kos_export.h"

// The two mapping tables of one remap file. Loading is done by one thread;
// afterwards any number of threads may map without a lock.
class KOS_EXPORT OidRemapTable {
public:
    OidRemapTable();
    ~OidRemapTable();
    OidRemapTable(const OidRemapTable&) = delete;
    OidRemapTable& operator=(const OidRemapTable&) = delete;

    // Adds the mappings of a file. False, with a log line, when the file
    // can't be opened or read, or holds a line that is not two identifiers
    // of non-zero numbers; the mappings read before that stay.
    bool load(const char* path);
    // Forward (incoming, keyed by the peer's identifier) or reverse
    // (outgoing, keyed by the local identifier). A sub-object of non-zero
    // sub-level is looked up by its parent class and instance. True with the
    // mapped identifier in result; false, result untouched, without a mapping.
    bool map(const DskObjectId& source, DskObjectId& result, bool incoming) const;
    // Mappings loaded.
    uint32_t count() const;

private:
    struct Table;
    bool add(const ShortDskObjectId& from, const ShortDskObjectId& to);
    Table* forward_ = nullptr;
    Table* reverse_ = nullptr;
};

// Whether the remap file named by the ini file was loaded; the first call
// (made while the library builds the local host data description) decides
// for the life of the process.
KOS_EXPORT bool isBootStrapReplicate();
// Maps an identifier for a peer while bootstrap replication is on; false
// (result untouched) when it is off or the identifier has no mapping.
KOS_EXPORT bool mapOidForReplicate(const DskObjectId& source, DskObjectId& result, bool incoming);
// Loads a remap file into the process's tables (called by the first
// isBootStrapReplicate).
KOS_EXPORT bool BootStrapReplicate(const char* path);
