// The message table and the message-text entry points.
#include "message_text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file_services.h"
#include "komutil_alloc.h"
#include "komutil_heap.h"
#include "kos_config.h"
#include "kos_file.h"
#include "kos_services.h"

namespace {

constexpr int MessageFileMissing = 5003;
constexpr int TextDoesNotFit = -100;
constexpr uint32_t EntryGrowth = 10;
// "%-7d %s": an 11-character number, a blank, the undefined text, a nul.
constexpr unsigned NotFoundTextSize = 12 + MessageTable::UndefinedTextSize;

// The not-found text of the pointer form, one per thread.
thread_local char threadNotFoundText[NotFoundTextSize];

// Copies at most size - 1 characters and terminates; size 0 stands for
// KomMessageTextSize.
void copyBounded(char* buffer, unsigned size, const char* text) {
    if (!buffer) return;
    if (size == 0) size = KomMessageTextSize;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memmove(buffer, text, n);
    buffer[n] = '\0';
}

void copyCut(char* to, size_t size, const char* from, size_t length) {
    if (length > size - 1) length = size - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void formatNotFound(char* out, int number, const char* undefinedText) {
    std::snprintf(out, NotFoundTextSize, "%-7d %s", number, undefinedText);
}

void appendUtf8(char*& out, uint32_t c) {
    if (c < 0x80) {
        *out++ = char(c);
    } else if (c < 0x800) {
        *out++ = char(0xC0 | (c >> 6));
        *out++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    } else {
        *out++ = char(0xF0 | (c >> 18));
        *out++ = char(0x80 | ((c >> 12) & 0x3F));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
}

// UTF-16 (after its marker) to UTF-8 in a new "utl" block; a lone surrogate
// or an odd last byte becomes U+FFFD. Null when memory runs out.
char* utf16ToUtf8(const unsigned char* data, uint64_t length, bool bigEndian, uint64_t& outLength) {
    uint64_t units = length / 2;
    // Three bytes per unit at most (a pair of units gives four), plus one
    // replacement for an odd byte.
    char* text = static_cast<char*>(komutilAllocate(size_t(units * 3 + 4)));
    if (!text) return nullptr;
    char* out = text;
    auto unitAt = [&](uint64_t i) -> uint32_t {
        const unsigned char* p = data + 2 * i;
        return bigEndian ? uint32_t(p[0] << 8 | p[1]) : uint32_t(p[1] << 8 | p[0]);
    };
    for (uint64_t i = 0; i < units; ++i) {
        uint32_t c = unitAt(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            uint32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    if (length % 2) appendUtf8(out, 0xFFFD);
    outLength = uint64_t(out - text);
    return text;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// strtol's reading of the line start, kept within 32 bits as the stored
// numbers are.
int32_t leadingNumber(const char* line) {
    long value = std::strtol(line, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

alignas(MessageTable) unsigned char processTableStorage[sizeof(MessageTable)];

} // namespace

MessageTable::MessageTable() {
    std::strcpy(undefinedText_, "Undefined message number");
}

MessageTable::~MessageTable() {
    freeEntries();
}

void MessageTable::freeEntries() {
    XHeap& heap = komutilResourceHeap();
    for (uint32_t i = 0; i < count_; ++i)
        heap.free(entries_[i].text);
    if (entries_) heap.free(entries_);
    if (order_) heap.free(order_);
    entries_ = nullptr;
    order_ = nullptr;
    count_ = capacity_ = 0;
}

void MessageTable::load() {
    if (isLoaded()) return;
    KosLockGuard<ThreadMutex__> guard(lock_);
    if (isLoaded()) return;

    char directory[PathSize];
    uint32_t length = kosGetEnvironmentVariable("KELPLANGDIR", directory, sizeof directory);
    if (length == 0 || length >= sizeof directory)
        kosGetInstallDirectory(directory, sizeof directory);
    char language[4];
    getIniFileStringParam(getIniFileName(), "KelpClient", "Language", "eng", false, language,
                          sizeof language);
    loadLocked(directory, language);
}

void MessageTable::loadFrom(const char* directory, const char* language) {
    if (isLoaded()) return;
    KosLockGuard<ThreadMutex__> guard(lock_);
    if (isLoaded()) return;
    loadLocked(directory ? directory : "", language ? language : "");
}

void MessageTable::loadLocked(const char* directory, const char* language) {
    copyCut(directory_, sizeof directory_, directory, std::strlen(directory));
    kosNormaliseDirectory(directory_, sizeof directory_);
    int n = std::snprintf(path_, sizeof path_, "%skelmsgs.%.3s", directory_, language);
    try {
        if (n < 0 || size_t(n) >= sizeof path_) {
            // A cut path names another file: report it missing instead of opening that.
            failLoad("file %s is missing");
        } else {
            readFile();
        }
        buildIndex();
    } catch (const std::bad_alloc&) {
        freeEntries();
        failLoad("file %s cannot be read");
    }
    // Set after a failure too: the load is not retried.
    loaded_.store(true, std::memory_order_release);
}

void MessageTable::failLoad(const char* format) {
    std::snprintf(loadError_, sizeof loadError_, format, path_);
    kosMessageBox("KELP Resource", "%s", loadError_);
}

void MessageTable::readFile() {
    KOSBasicFile file;
    if (file.open(path_, KOSFile::ModeRead, KOSFile::ShareRead, KOSFile::AccessSequential,
                  KOSFile::OpenQuiet) != 0) {
        failLoad("file %s is missing");
        return;
    }
    uint64_t size = file.getFileSize();
    auto* data = static_cast<unsigned char*>(komutilAllocate(size_t(size) + 1));
    if (!data) {
        failLoad("file %s cannot be read");
        return;
    }
    uint64_t have = 0;
    bool failed = false;
    while (have < size) {
        unsigned chunk = unsigned(std::min<uint64_t>(size - have, 1u << 20));
        unsigned transferred = 0;
        int result = file.read(data + have, have, chunk, transferred);
        have += transferred;
        if (result == KOS_FE_EOF) break; // the file shrank meanwhile
        if (result != 0) {
            failed = true;
            break;
        }
    }
    file.close();
    if (failed) {
        komutilFree(data);
        failLoad("file %s cannot be read");
        return;
    }

    const char* text = reinterpret_cast<const char*>(data);
    uint64_t length = have;
    char* converted = nullptr;
    if (length >= 2 &&
        ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        converted = utf16ToUtf8(data + 2, length - 2, data[0] == 0xFE, length);
        if (!converted) {
            komutilFree(data);
            failLoad("file %s cannot be read");
            return;
        }
        text = converted;
    } else if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        text += 3;
        length -= 3;
    }

    bool anyLine = false;
    bool parsed = parse(text, length, anyLine);
    komutilFree(converted);
    komutilFree(data);
    if (!parsed) {
        freeEntries();
        failLoad("file %s cannot be read");
        return;
    }
    if (!anyLine) {
        failLoad("file %s is empty");
        return;
    }
    if (const char* undefined = find(1))
        copyCut(undefinedText_, sizeof undefinedText_, undefined, std::strlen(undefined));
}

bool MessageTable::parse(const char* data, uint64_t length, bool& anyLine) {
    const char* end = data + length;
    const char* line = data;
    // One line at a time, copied so that strtol and the quote search stop at
    // its end.
    char* work = nullptr;
    size_t workSize = 0;
    while (line < end) {
        const char* next = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        const char* lineEnd = next ? next : end;
        size_t n = size_t(lineEnd - line);
        if (n && line[n - 1] == '\r') --n;
        if (n + 1 > workSize) {
            komutilFree(work);
            workSize = n + 1 > 256 ? n + 1 : 256;
            work = static_cast<char*>(komutilAllocate(workSize));
            if (!work) return false;
        }
        std::memcpy(work, line, n);
        work[n] = '\0';
        line = next ? next + 1 : end;

        const char* p = work;
        while (p < work + n && isBlank(*p))
            ++p;
        if (p == work + n) continue;
        if (p[0] == '/' && (p[1] == '/' || p[1] == '*')) continue;
        anyLine = true;

        const char* first = static_cast<const char*>(std::memchr(work, '"', n));
        if (!first) continue;
        const char* textStart = first + 1;
        const char* last = work + n;
        while (last > textStart && last[-1] != '"')
            --last;
        // last now follows the final quote, or equals textStart when there is
        // only one: then the text is the rest of the line.
        const char* textEnd = last > textStart ? last - 1 : work + n;
        if (!addEntry(leadingNumber(work), textStart, uint32_t(textEnd - textStart))) {
            komutilFree(work);
            return false;
        }
    }
    komutilFree(work);
    return true;
}

bool MessageTable::addEntry(int32_t number, const char* text, uint32_t length) {
    XHeap& heap = komutilResourceHeap();
    if (count_ == capacity_) {
        auto* grown = static_cast<Entry*>(
            heap.realloc(entries_, size_t(capacity_ + EntryGrowth) * sizeof(Entry), false));
        if (!grown) return false;
        entries_ = grown;
        capacity_ += EntryGrowth;
    }
    char* copy = static_cast<char*>(heap.alloc(size_t(length) + 1, false));
    if (!copy) return false;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    entries_[count_++] = Entry{number, copy};
    return true;
}

void MessageTable::buildIndex() {
    if (count_ == 0) return;
    order_ = static_cast<uint32_t*>(komutilResourceHeap().alloc(count_ * sizeof(uint32_t), false));
    if (!order_) throw std::bad_alloc();
    for (uint32_t i = 0; i < count_; ++i)
        order_[i] = i;
    std::stable_sort(order_, order_ + count_, [this](uint32_t a, uint32_t b) {
        return entries_[a].number < entries_[b].number;
    });
}

const char* MessageTable::find(int number) const {
    if (!order_) {
        // While loading: in file order.
        for (uint32_t i = 0; i < count_; ++i)
            if (entries_[i].number == number) return entries_[i].text;
        return nullptr;
    }
    const uint32_t* at =
        std::lower_bound(order_, order_ + count_, number, [this](uint32_t position, int value) {
            return entries_[position].number < value;
        });
    if (at == order_ + count_ || entries_[*at].number != number) return nullptr;
    return entries_[*at].text;
}

int MessageTable::getText(int number, char* buffer, unsigned size) {
    load();
    if (loadError_[0]) {
        copyBounded(buffer, size, loadError_);
        return MessageFileMissing;
    }
    if (number == KomMessageLanguageDirectory) {
        copyBounded(buffer, size, directory_);
        return 0;
    }
    if (number == 0) {
        copyBounded(buffer, size, "No error");
        return 0;
    }
    if (const char* text = find(number)) {
        copyBounded(buffer, size, text);
        return 0;
    }
    if (size > 0 && std::strlen(undefinedText_) + 8 >= size) {
        if (buffer) buffer[0] = '\0';
        return TextDoesNotFit;
    }
    char text[NotFoundTextSize];
    formatNotFound(text, number, undefinedText_);
    copyBounded(buffer, size, text);
    return 1;
}

int MessageTable::getTextPointer(int number, const char** text) {
    load();
    const char* answer;
    int result = 0;
    if (loadError_[0]) {
        answer = loadError_;
        result = MessageFileMissing;
    } else if (number == KomMessageLanguageDirectory) {
        answer = directory_;
    } else if (const char* found = find(number)) {
        answer = found;
    } else {
        formatNotFound(threadNotFoundText, number, undefinedText_);
        answer = threadNotFoundText;
        result = 1;
    }
    if (text) *text = answer;
    return result;
}

MessageTable& komMessageTable() {
    // Built in static storage on first use and never destroyed.
    static MessageTable* table = new (processTableStorage) MessageTable;
    return *table;
}

KOS_EXTERN_C int komGetMessageText(int number, char* buffer, unsigned size) {
    try {
        return komMessageTable().getText(number, buffer, size);
    } catch (...) {
        if (buffer) buffer[0] = '\0';
        return TextDoesNotFit;
    }
}

KOS_EXTERN_C int KomVBGetMessageText(int number, char* buffer, int) {
    return komGetMessageText(number, buffer, 0);
}

int _KomGetMessageText(int number, char** text, int) {
    try {
        const char* answer = nullptr;
        int result = komMessageTable().getTextPointer(number, &answer);
        if (text) *text = const_cast<char*>(answer);
        return result;
    } catch (...) {
        return TextDoesNotFit;
    }
}
