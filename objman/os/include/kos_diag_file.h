// Diagnostic files: a random-access file (KOSDiagFile) and a direct file
// (KOSDiagDirectFile) that report each operation to a callback before doing
// it. The callback gets the operation code (KOSFile::FileOp), the user value
// given at construction, the file, the offset or new size, the data or file
// name, and the length (and, for the direct file, the buffer whose transfer
// is being started). An answer of 0 lets the operation run unchanged; any
// other answer is taken as the errno of a failure: the operation is not
// performed, the answer becomes the calling thread's errno and the result is
// that errno mapped like an OS error (ENOSPC gives 5031, ENOENT 5003, an
// unmapped one the operation's default), logged with "[Diag File <op>]".
// A null callback lets every operation run.
#pragma once

#include <cstdint>

#include "kos_direct_file.h"
#include "kos_export.h"
#include "kos_file.h"

class KOS_EXPORT KOSDiagFile : public KOSRandomFile {
public:
    using Callback = int (*)(KOSFile::FileOp op, int userData, const KOSFile* file, uint64_t offset,
                             const void* data, unsigned length);

    KOSDiagFile(Callback callback, int userData) : callback(callback), userData(userData) {}

    int open(const char* name, FileMode mode, ShareMode share, FileAccess access,
             unsigned flags) override;
    using KOSRandomFile::read;
    // Both read forms come here.
    int read(void* buffer, uint64_t offset, unsigned* length) override;
    int write(const void* buffer, uint64_t offset, unsigned length) override;
    int close() override;
    int commit() override;
    int reset() override;
    int remove() override;
    int changeSize(uint64_t size) override;

    int getUserData() const { return userData; }

private:
    int report(FileOp op, uint64_t offset, const void* data, unsigned length) const {
        return callback ? callback(op, userData, this, offset, data, length) : 0;
    }
    int refuse(int answer, const char* text, int defaultError);

    Callback callback;
    int userData;
};

class KOS_EXPORT KOSDiagDirectFile : public KOSDirectFile {
public:
    using Callback = int (*)(KOSFile::FileOp op, int userData, const KOSFile* file, uint64_t offset,
                             const void* data, unsigned length, const DirectBuffer* buffer);

    KOSDiagDirectFile(Callback callback, int userData) : callback(callback), userData(userData) {}

    int open(const char* name, FileMode mode, ShareMode share, FileAccess access,
             unsigned flags) override;
    int close() override;
    int commit() override;
    int directRead(AsyncCB* request) override;
    int directWrite(AsyncCB* request) override;
    int allocate() override;

    int getUserData() const { return userData; }

private:
    int report(FileOp op, uint64_t offset, const void* data, unsigned length,
               const DirectBuffer* buffer) const {
        return callback ? callback(op, userData, this, offset, data, length, buffer) : 0;
    }
    int refuse(int answer, const char* text, int defaultError);

    Callback callback;
    int userData;
};
