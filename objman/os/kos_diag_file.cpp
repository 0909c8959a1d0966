// KOSDiagFile and KOSDiagDirectFile: report each operation, then do it or
// fail it as the callback answers.
#include "kos_diag_file.h"

#include <cerrno>

#include "file_services.h"
#include "kos_file_io.h"

// ---- KOSDiagFile -------------------------------------------------------------

int KOSDiagFile::refuse(int answer, const char* text, int defaultError) {
    errno = answer;
    int result = ioError(text, defaultError);
    errno = answer; // logging may have changed it
    return result;
}

int KOSDiagFile::open(const char* name, FileMode mode, ShareMode share, FileAccess access,
                      unsigned flags) {
    if (int answer = report(FileOpOpen, 0, name, 0)) {
        lastError = answer;
        setFileName(name); // the failure names the file, as a failed open does
        return refuse(answer, "[Diag File open]", KOS_FE_ACCESS_DENIED);
    }
    return KOSRandomFile::open(name, mode, share, access, flags);
}

int KOSDiagFile::read(void* buffer, uint64_t offset, unsigned* length) {
    if (int answer = report(FileOpRead, offset, buffer, *length)) {
        *length = 0;
        return refuse(answer, "[Diag File read]", KOS_FE_IO);
    }
    return KOSRandomFile::read(buffer, offset, length);
}

int KOSDiagFile::write(const void* buffer, uint64_t offset, unsigned length) {
    if (int answer = report(FileOpWrite, offset, buffer, length))
        return refuse(answer, "[Diag File write]", KOS_FE_IO);
    return KOSRandomFile::write(buffer, offset, length);
}

int KOSDiagFile::close() {
    if (int answer = report(FileOpClose, 0, nullptr, 0))
        return refuse(answer, "[Diag File close]", KOS_FE_CLOSE);
    return KOSRandomFile::close();
}

int KOSDiagFile::commit() {
    if (int answer = report(FileOpCommit, 0, nullptr, 0))
        return refuse(answer, "[Diag File commit]", KOS_FE_IO);
    return KOSRandomFile::commit();
}

int KOSDiagFile::reset() {
    if (int answer = report(FileOpReset, 0, nullptr, 0))
        return refuse(answer, "[Diag File reset]", KOS_FE_CLOSE);
    return KOSRandomFile::reset();
}

int KOSDiagFile::remove() {
    if (int answer = report(FileOpDelete, 0, nullptr, 0))
        return refuse(answer, "[Diag File delete]", KOS_FE_DELETE);
    return KOSRandomFile::remove();
}

int KOSDiagFile::changeSize(uint64_t size) {
    if (int answer = report(FileOpChangeSize, size, nullptr, 0))
        return refuse(answer, "[Diag File changeSize]", KOS_FE_IO);
    return KOSRandomFile::changeSize(size);
}

// ---- KOSDiagDirectFile -------------------------------------------------------

int KOSDiagDirectFile::refuse(int answer, const char* text, int defaultError) {
    errno = answer;
    int result = ioError(text, defaultError);
    errno = answer; // logging may have changed it
    return result;
}

int KOSDiagDirectFile::open(const char* name, FileMode mode, ShareMode share, FileAccess access,
                            unsigned flags) {
    if (int answer = report(FileOpOpen, 0, name, 0, nullptr)) {
        lastError = answer;
        setFileName(name); // the failure names the file, as a failed open does
        return refuse(answer, "[Diag File open]", KOS_FE_ACCESS_DENIED);
    }
    return KOSDirectFile::open(name, mode, share, access, flags);
}

int KOSDiagDirectFile::close() {
    if (int answer = report(FileOpClose, 0, nullptr, 0, nullptr))
        return refuse(answer, "[Diag File close]", KOS_FE_CLOSE);
    return KOSDirectFile::close();
}

int KOSDiagDirectFile::commit() {
    if (int answer = report(FileOpCommit, 0, nullptr, 0, nullptr))
        return refuse(answer, "[Diag File commit]", KOS_FE_IO);
    return KOSDirectFile::commit();
}

int KOSDiagDirectFile::directRead(AsyncCB* request) {
    if (int answer =
            report(FileOpRead, request->offset, request->data, request->length, request->buffer))
        return refuse(answer, "[Diag File read]", KOS_FE_IO);
    return KOSDirectFile::directRead(request);
}

int KOSDiagDirectFile::directWrite(AsyncCB* request) {
    if (int answer =
            report(FileOpWrite, request->offset, request->data, request->length, request->buffer))
        return refuse(answer, "[Diag File write]", KOS_FE_IO);
    return KOSDirectFile::directWrite(request);
}

int KOSDiagDirectFile::allocate() {
    if (int answer = report(FileOpAllocate, 0, nullptr, 0, nullptr))
        return refuse(answer, "[Diag File allocate]", KOS_FE_IO);
    return KOSDirectFile::allocate();
}
