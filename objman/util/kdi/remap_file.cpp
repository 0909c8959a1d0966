// The object-identifier remap file of bootstrap replication.
#include "remap_file.h"

#include "dsk_object_id.h"

#include <cstring>
#include <new>

#include "file_services.h"
#include "intl_text.h"
#include "kom_log.h"
#include "komkdi_heap.h"
#include "kos_config.h"
#include "kos_file.h"

namespace {

constexpr uint32_t BucketCount = 7919;
constexpr uint32_t InitialBucketCapacity = 5;
constexpr size_t MaxPathLength = 260;
constexpr unsigned LineSize = 256; // a longer line is read in chunks of 255 characters

struct RemapEntry {
    ShortDskObjectId srcOid; // the key
    ShortDskObjectId dstOid; // the mapped identifier
};

struct Bucket {
    RemapEntry** entries;
    uint32_t size;
    uint32_t capacity;
};

// Reads a file in chunks of at most LineSize - 1 characters, each ending
// after a line feed or where the chunk is full, as a C stream's line reader
// does.
class LineReader {
public:
    explicit LineReader(KOSBasicFile& file) : file_(file) {}

    // The next chunk into line (terminated); false at the end or on an error.
    bool next(char (&line)[LineSize]) {
        unsigned length = 0;
        while (length < LineSize - 1) {
            if (position_ == filled_ && !fill()) break;
            char c = chunk_[position_++];
            line[length++] = c;
            if (c == '\n') break;
        }
        line[length] = '\0';
        return length != 0;
    }
    int error() const { return error_; }

private:
    bool fill() {
        if (ended_) return false;
        unsigned transferred = 0;
        int result = file_.read(chunk_, offset_, sizeof chunk_, transferred);
        if (result != 0 && result != KOS_FE_EOF) {
            error_ = result;
            ended_ = true;
            return false;
        }
        if (result == KOS_FE_EOF) ended_ = true;
        offset_ += transferred;
        position_ = 0;
        filled_ = transferred;
        return transferred != 0;
    }

    KOSBasicFile& file_;
    char chunk_[4096];
    uint64_t offset_ = 0;
    unsigned position_ = 0;
    unsigned filled_ = 0;
    bool ended_ = false;
    int error_ = 0;
};

// Reads a run of decimal digits as a number of at most the given maximum;
// false when there is no digit or the number is too big.
bool digitsUpTo(const char*& p, uint64_t maximum) {
    uint64_t value = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + uint64_t(*p - '0');
        if (value > maximum) return false;
        ++p;
    }
    return p != start;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when the line is blank.
bool blankLine(const char* line) {
    while (isBlank(*line))
        ++line;
    return *line == '\0';
}

// Parses "<class>.<instance> <class>.<instance>" with trailing blanks only;
// false when the line has another form or a number is 0 or out of range.
bool parseLine(const char* line, ShortDskObjectId& from, ShortDskObjectId& to) {
    const char* p = line;
    if (!digitsUpTo(p, 0xFFFF) || *p++ != '.' || !digitsUpTo(p, 0xFFFFFFFF) || *p++ != ' ' ||
        !digitsUpTo(p, 0xFFFF) || *p++ != '.' || !digitsUpTo(p, 0xFFFFFFFF))
        return false;
    if (!blankLine(p)) return false;
    uint16_t fromClass = 0, toClass = 0;
    uint32_t fromInstance = 0, toInstance = 0;
    if (intlSscanNumeric(line, "%hu.%u %hu.%u", &fromClass, &fromInstance, &toClass, &toInstance) !=
        4)
        return false;
    if (fromClass == 0 || fromInstance == 0 || toClass == 0 || toInstance == 0) return false;
    from = ShortDskObjectId{fromClass, fromInstance};
    to = ShortDskObjectId{toClass, toInstance};
    return true;
}

} // namespace

// A hash table of entries keyed by their source identifier; owns them.
struct OidRemapTable::Table {
    Bucket* buckets[BucketCount] = {};
    uint32_t count = 0;

    static uint32_t bucketOf(ClassID classId, InstanceID instId) {
        return uint32_t((uint64_t(classNumberOf(classId)) + instId) % BucketCount);
    }

    bool insert(const ShortDskObjectId& key, const ShortDskObjectId& mapped) {
        XHeap& heap = komkdiHeap();
        Bucket*& bucket = buckets[bucketOf(key.classId, key.instId)];
        if (!bucket) {
            bucket = static_cast<Bucket*>(heap.alloc(sizeof(Bucket), true));
            if (!bucket) return false;
        }
        if (bucket->size == bucket->capacity) {
            uint32_t capacity = bucket->capacity == 0 ? InitialBucketCapacity
                                                      : bucket->capacity + bucket->capacity / 2;
            auto** grown = static_cast<RemapEntry**>(
                heap.realloc(bucket->entries, capacity * sizeof(RemapEntry*), false));
            if (!grown) return false;
            bucket->entries = grown;
            bucket->capacity = capacity;
        }
        auto* entry = static_cast<RemapEntry*>(heap.alloc(sizeof(RemapEntry), false));
        if (!entry) return false;
        *entry = RemapEntry{key, mapped};
        bucket->entries[bucket->size++] = entry;
        ++count;
        return true;
    }

    const RemapEntry* find(ClassID classId, InstanceID instId) const {
        const Bucket* bucket = buckets[bucketOf(classId, instId)];
        if (!bucket) return nullptr;
        for (uint32_t i = 0; i < bucket->size; ++i) {
            const RemapEntry* entry = bucket->entries[i];
            if (entry->srcOid.classId == classId && entry->srcOid.instId == instId) return entry;
        }
        return nullptr;
    }

    void clear() {
        XHeap& heap = komkdiHeap();
        for (Bucket*& bucket : buckets) {
            if (!bucket) continue;
            for (uint32_t i = 0; i < bucket->size; ++i)
                heap.free(bucket->entries[i]);
            if (bucket->entries) heap.free(bucket->entries);
            heap.free(bucket);
            bucket = nullptr;
        }
        count = 0;
    }
};

OidRemapTable::OidRemapTable() = default;

OidRemapTable::~OidRemapTable() {
    for (Table* table : {forward_, reverse_}) {
        if (!table) continue;
        table->clear();
        table->~Table();
        komkdiHeap().free(table);
    }
}

bool OidRemapTable::add(const ShortDskObjectId& from, const ShortDskObjectId& to) {
    for (Table** table : {&forward_, &reverse_}) {
        if (*table) continue;
        void* block = komkdiHeap().alloc(sizeof(Table), false);
        if (!block) return false;
        *table = new (block) Table;
    }
    return forward_->insert(from, to) && reverse_->insert(to, from);
}

bool OidRemapTable::load(const char* path) {
    if (!path || std::strlen(path) > MaxPathLength) {
        komLog("error opening BootStrapReplicate file %s", path ? path : "");
        return false;
    }
    KOSBasicFile file;
    if (file.open(path, KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessSequential,
                  KOSFile::OpenQuiet) != 0) {
        komLog("error opening BootStrapReplicate file %s", path);
        return false;
    }
    komInfo("BootStrapReplicate: loading oid mappings %s", path);

    LineReader reader(file);
    char line[LineSize];
    unsigned lineNumber = 0;
    bool lineEnded = true; // the previous chunk ended its line
    bool ok = true;
    while (ok && reader.next(line)) {
        if (lineEnded) ++lineNumber;
        size_t length = std::strlen(line);
        bool endsLine = length != 0 && line[length - 1] == '\n';
        if (!endsLine && length == LineSize - 1) {
            // A chunk of an overlong line: never a pair of identifiers.
            komLog("error in BootStrapReplicate file %s, line %u: line too long", path, lineNumber);
            ok = false;
            break;
        }
        lineEnded = endsLine;
        if (blankLine(line)) continue;
        ShortDskObjectId from{}, to{};
        if (!parseLine(line, from, to)) {
            komLog("error in BootStrapReplicate file %s, line %u: not two identifiers "
                   "\"class.instance class.instance\" of non-zero numbers",
                   path, lineNumber);
            ok = false;
            break;
        }
        if (from.classId == to.classId && from.instId == to.instId) continue;
        if (!add(from, to)) {
            komLog("error reading BootStrapReplicate file %s (%d)", path, -100);
            ok = false;
        }
    }
    if (ok && reader.error() != 0) {
        komLog("error reading BootStrapReplicate file %s (%d)", path, reader.error());
        ok = false;
    }
    if (ok) komInfo("BootStrapReplicate: %u oid mappings loaded", count());
    file.close();
    return ok;
}

bool OidRemapTable::map(const DskObjectId& source, DskObjectId& result, bool incoming) const {
    const Table* table = incoming ? forward_ : reverse_;
    if (!table) return false;
    if (source.parClassId == 0) {
        const RemapEntry* entry = table->find(source.classId, source.instId);
        if (!entry) return false;
        result = source;
        result.classId = entry->dstOid.classId;
        result.instId = entry->dstOid.instId;
        return true;
    }
    if (source.subLevel != 0) {
        const RemapEntry* entry = table->find(source.parClassId, source.instId);
        if (!entry) return false;
        result = source;
        result.parClassId = entry->dstOid.classId;
        result.instId = entry->dstOid.instId;
        return true;
    }
    return false;
}

uint32_t OidRemapTable::count() const {
    return forward_ ? forward_->count : 0;
}

namespace {

// The process's tables; made by the first load and never destroyed, so
// threads that still map while the process ends find them.
OidRemapTable& processTables() {
    alignas(OidRemapTable) static unsigned char storage[sizeof(OidRemapTable)];
    static OidRemapTable* tables = new (storage) OidRemapTable;
    return *tables;
}

bool decideMode() {
    char path[1024];
    getIniFileStringParam(getIniFileName(), "KelpCommandLine", "bootstrapReplicate", "", false,
                          path, sizeof path);
    if (path[0] == '\0') return false;
    return BootStrapReplicate(path);
}

} // namespace

bool BootStrapReplicate(const char* path) {
    return processTables().load(path);
}

bool isBootStrapReplicate() {
    static const bool mode = decideMode();
    return mode;
}

bool mapOidForReplicate(const DskObjectId& source, DskObjectId& result, bool incoming) {
    if (!isBootStrapReplicate()) return false;
    return processTables().map(source, result, incoming);
}
