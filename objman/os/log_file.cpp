// The shared open log file: opening, appending, size checks and roll-over.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "file_services.h"
#include "kos_services.h"
#include "log_internal.h"

KomLogFile::KomLogFile(const KelpTextString& baseName, const KelpTextString& extension,
                       uint32_t number, bool numbered, uint64_t maxSize)
    : maxSize_(maxSize), baseName_(baseName), extension_(extension), number_(number),
      mutex_(komlog::mutexName(baseName.c_string()).c_string()), numbered_(numbered) {}

KomLogFile::~KomLogFile() {
    close();
    delete file_;
}

KelpTextString KomLogFile::currentName() const {
    KelpTextString name(baseName_);
    if (number_ > 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%u", number_);
        name += digits;
    }
    name += extension_;
    return name;
}

uint32_t KomLogFile::highestNumber(const KelpTextString& baseName,
                                   const KelpTextString& extension) {
    uint32_t highest = 1;
    int slash = baseName.findLast('/');
    KelpTextString directory(slash >= 0 ? baseName.left(slash + 1) : KelpTextString("./"));
    const char* stem = baseName.c_string() + (slash + 1);
    size_t stemLength = std::strlen(stem);
    size_t extLength = extension.length();
    DIR* dir = opendir(directory.c_string());
    if (!dir) return highest;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        size_t length = std::strlen(name);
        if (length <= stemLength + extLength || std::strncmp(name, stem, stemLength) != 0 ||
            std::strcmp(name + length - extLength, extension.c_string()) != 0)
            continue;
        // The part between must be a decimal number.
        const char* digits = name + stemLength;
        size_t count = length - stemLength - extLength;
        bool decimal = true;
        for (size_t i = 0; i < count; ++i)
            decimal = decimal && digits[i] >= '0' && digits[i] <= '9';
        if (!decimal || count > 9) continue;
        uint32_t number = uint32_t(std::strtoul(digits, nullptr, 10));
        if (number > highest) highest = number;
    }
    closedir(dir);
    return highest;
}

int KomLogFile::open() {
    if (!file_) file_ = new KOSBasicFile;
    if (file_->isOpen()) file_->close();
    return file_->open(currentName().c_string(), KOSFile::ModeWriteExisting, KOSFile::ShareAll,
                       KOSFile::AccessSequential,
                       KOSFile::OpenAlways | KOSFile::OpenNoDiskSpaceWait);
}

int KomLogFile::close() {
    if (!file_ || !file_->isOpen()) return 0;
    return file_->close();
}

int KomLogFile::append(const char* text, uint32_t length) {
    // The end as it is now: other processes append under the same mutex.
    uint64_t end = file_->getFileLength();
    if (end == ~uint64_t(0)) return KOS_FE_IO;
    return file_->write(text, end, length);
}

void KomLogFile::checkSize(KomLog* via, uint64_t now) {
    if (!isOpen()) return;
    lastCheck_ = now;
    uint64_t length = file_->getFileLength();
    if (length != ~uint64_t(0) && length >= maxSize_) rollOver(via);
}

int KomLogFile::rollOver(KomLog* via) {
    KelpTextString previous = currentName();
    int result = close();
    if (result != 0) return result;
    bool opened = false;
    for (int attempt = 0; attempt < 10000 && !opened; ++attempt) {
        ++number_;
        result = open();
        opened = result == 0;
        // A missing directory fails every number alike.
        if (result == KOS_FE_NOT_FOUND || result == KOS_FE_PATH_NOT_FOUND) break;
    }
    if (!opened) {
        KelpTextString error = kosGetSystemErrorText(file_->getLastError());
        kosMessageBoxEx(KOS_MB_OK | KOS_MB_ICONSTOP, "KomLog Error", "Unable open log file %s (%s)",
                        currentName().c_string(), error.c_string());
        return result;
    }
    checkSize(via, kosGetSystemTimeAsFileTime());
    if (via) via->info("previous log saved as %s", previous.c_string());
    return 0;
}
