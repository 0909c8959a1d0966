// Reports the process's bootstrap replication mode and a few mappings, for
// the remap file tests: the remap file and the ini file come from the
// command line ("bootstrapReplicate=<file>", "ini=<file>").
#include <cstdio>

#include "remap_file.h"

namespace {

void query(const char* label, DskObjectId oid, bool incoming) {
    DskObjectId result{1, 1, 1, 1, 1, 1};
    if (mapOidForReplicate(oid, result, incoming))
        std::printf("%s -> %u.%u parent %u level %u sub %u edition %u\n", label, result.classId,
                    result.instId, result.parClassId, result.subLevel, result.subId,
                    result.edition);
    else
        std::printf("%s -> none\n", label);
}

} // namespace

int main() {
    bool first = isBootStrapReplicate();
    bool second = isBootStrapReplicate();
    std::printf("mode %d %d\n", first ? 1 : 0, second ? 1 : 0);
    query("in 37.6", DskObjectId{37, 6, 0, 0, 0, 3}, true);
    query("out 40.9", DskObjectId{40, 9, 0, 0, 0, 3}, false);
    query("in 40.9", DskObjectId{40, 9, 0, 0, 0, 3}, true);
    query("in sub 37.6/1", DskObjectId{0, 6, 37, 1, 2, 5}, true);
    query("in sub 37.6/0", DskObjectId{0, 6, 37, 0, 2, 5}, true);
    return 0;
}
