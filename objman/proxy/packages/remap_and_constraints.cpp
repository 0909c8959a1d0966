// The remap file of a remap table by file name, and the constraint usages
// of a method through chains of condition methods.
#include <cstring>

#include "dsk_packages.h"
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

// The remap table's files: not among the built-in content's properties, so
// the number is kept here.
constexpr KomClassFeatureLevel PrpKelpRemapTableRemapFiles = {104, 4, 2};

} // namespace

int DskKelpRemapFile::getDbFile(DskDbFile& file, uint32_t line) const {
    return getProperty(PRP_KelpRemapFile_dbFile, file, line);
}

int DskKelpRemapTable::getRemapFile(const char* fileName, DskKelpRemapFile& remapFile,
                                    uint32_t line) const {
    const char* wanted = fileName ? fileName : "";
    OrderedKomColl files;
    files.enableReadAhead();
    valuesFromProperty(PrpKelpRemapTableRemapFiles, files, line);
    files.start();
    DskKelpRemapFile scratch;
    for (KomObj* entry = nullptr; files.next(entry);) {
        const DskKelpRemapFile& candidate = as(entry, scratch);
        DskDbFile file;
        candidate.getDbFile(file, line);
        char name[DskNameSize] = {};
        if (file.getName(name, sizeof name, line) != 0) continue;
        if (std::strcmp(name, wanted) == 0) {
            remapFile.setOid(candidate.getOid());
            return 0;
        }
    }
    remapFile.makeOidNull();
    return 0;
}

int DskKelpMethod::allConstraintUsages(KomColl& references, KomColl& relationalAttributes,
                                       uint32_t line) const {
    // The starting method is not put into the visited list.
    OidArray visited;
    return constraintUsages(references, relationalAttributes, visited, line);
}

int DskKelpMethod::constraintUsages(KomColl& references, KomColl& relationalAttributes,
                                    OidArray& visited, uint32_t line) const {
    if (int rc = referenceRefs(references, line)) return rc;
    if (int rc = relationalAttributeRefs(relationalAttributes, line)) return rc;
    OrderedKomColl usages;
    usages.enableReadAhead();
    if (int rc = scriptRefs(usages, line)) return rc;
    usages.start();
    DskScriptElement scratch;
    for (KomObj* entry = nullptr; usages.next(entry);) {
        DskScript script;
        if (int rc = as(entry, scratch).getSchemaScript(script, line)) return rc;
        DskKelpMethod method(script.getOid());
        if (visited.includes(method.getOid())) continue;
        if (!visited.add(method.getOid())) return KOM_ERR_NO_MEMORY;
        bool condition = false;
        if (int rc = method.getCondition(&condition, line)) return rc;
        if (condition)
            if (int rc = method.constraintUsages(references, relationalAttributes, visited, line))
                return rc;
    }
    return 0;
}
