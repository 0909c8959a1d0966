// DskSchema: the hierarchy walks, the search for a schema by name and for a
// database file.
#include <cstring>
#include <vector>

#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

// A schema chain or tree deeper than this is a circle.
constexpr unsigned MaxSchemaDepth = 1024;

// The system schemas: their names and fixed instance numbers of class 1.
struct SystemSchema {
    const char* name;
    InstanceID instance;
};
constexpr SystemSchema SystemSchemas[] = {
    {"RootSchema", 1},
    {"KelpSchema", 2},
    {"KelpDumpLoadSchema", 3},
    {"KelpMonitorSchema", 4},
};

// Whether the schema's name is the name; a name that does not fit a name
// buffer is not.
int nameIs(const DskSchema& schema, const char* name, bool& equal, uint32_t line) {
    char own[DskNameSize] = {};
    int rc = schema.getName(own, sizeof own, line);
    if (rc == KOM_ERR_TEXT_TOO_LONG) {
        equal = false;
        return 0;
    }
    equal = rc == 0 && std::strcmp(own, name) == 0;
    return rc;
}

} // namespace

// ---- superschemas --------------------------------------------------------------------

int DskSchema::allSuperschemas(KomColl& schemas, uint32_t line) const {
    OidArray chain;
    DskSchema superschema;
    if (int rc = getSuperschema(superschema, line)) return rc;
    while (!superschema.isNull() && !chain.includes(superschema.getOid()) &&
           chain.size() < MaxSchemaDepth) {
        if (!chain.add(superschema.getOid())) return KOM_ERR_NO_MEMORY;
        DskSchema above;
        if (int rc = superschema.getSuperschema(above, line)) return rc;
        superschema = above;
    }
    for (uint32_t i = chain.size(); i-- > 0;)
        if (int rc = addNew(schemas, chain[i])) return rc;
    return 0;
}

int DskSchema::withAllSuperschemas(KomColl& schemas, uint32_t line) const {
    if (int rc = allSuperschemas(schemas, line)) return rc;
    return addNew(schemas, getOid());
}

// The superschemas of the latest version of this schema, each moved to its
// latest version, root first. The moves' results are not tested.
int DskSchema::latestSuperschemas(KomColl& schemas, uint32_t line) const {
    OidArray chain;
    DskSchema current(getOid());
    current.makeLatestVersionIfAny(line);
    for (;;) {
        DskSchema superschema;
        if (int rc = current.getProperty(PRP_Schema_superschema, superschema, line)) return rc;
        if (superschema.isNull()) break;
        superschema.makeLatestVersionIfAny(line);
        if (chain.includes(superschema.getOid()) || chain.size() >= MaxSchemaDepth) break;
        if (!chain.add(superschema.getOid())) return KOM_ERR_NO_MEMORY;
        current = superschema;
    }
    for (uint32_t i = chain.size(); i-- > 0;)
        if (int rc = addNew(schemas, chain[i])) return rc;
    return 0;
}

int DskSchema::allLatestSuperschemas(KomColl& schemas, uint32_t line) const {
    return latestSuperschemas(schemas, line);
}

int DskSchema::withAllLatestSuperschemas(KomColl& schemas, uint32_t line) const {
    DskSchema latest(getOid());
    latest.makeLatestVersionIfAny(line);
    if (int rc = latest.latestSuperschemas(schemas, line)) return rc;
    return addNew(schemas, latest.getOid());
}

// ---- subschemas --------------------------------------------------------------------------

// Optionally this schema (its latest version with latest), then each
// subschema (system ones first) followed by its own subschemas, depth first.
int DskSchema::subschemaWalk(KomColl& schemas, bool latest, bool withSelf, unsigned depth,
                             uint32_t line) const {
    if (depth >= MaxSchemaDepth) return 0;
    DskSchema latestSelf(getOid());
    if (latest) latestSelf.makeLatestVersionIfAny(line);
    const DskSchema& self = latest ? latestSelf : *this;
    if (withSelf)
        if (int rc = addNew(schemas, self.getOid())) return rc;
    OrderedKomColl direct;
    direct.enableReadAhead();
    if (latest) {
        if (int rc = self.valuesFromProperty(PRP_Schema__sysSubschemas, direct, line)) return rc;
        if (int rc = self.valuesFromProperty(PRP_Schema_subschemas, direct, line)) return rc;
    } else if (int rc = self.subschemas(direct, line)) {
        return rc;
    }
    direct.start();
    DskSchema scratch;
    for (KomObj* entry = nullptr; direct.next(entry);)
        if (int rc = as(entry, scratch).subschemaWalk(schemas, latest, true, depth + 1, line))
            return rc;
    return 0;
}

int DskSchema::allSubschemas(KomColl& schemas, uint32_t line) const {
    return subschemaWalk(schemas, false, false, 0, line);
}

int DskSchema::withAllSubschemas(KomColl& schemas, uint32_t line) const {
    return subschemaWalk(schemas, false, true, 0, line);
}

int DskSchema::allLatestSubschemas(KomColl& schemas, uint32_t line) const {
    return subschemaWalk(schemas, true, false, 0, line);
}

int DskSchema::withAllLatestSubschemas(KomColl& schemas, uint32_t line) const {
    return subschemaWalk(schemas, true, true, 0, line);
}

// ---- collections of the whole chain -----------------------------------------------------------

int DskSchema::allClasses(KomColl& classes, uint32_t line) const {
    // One bit per class number a class identifier can hold.
    std::vector<uint8_t> seen(0x10000 / 8, 0);
    const DskSchema* current = this;
    DskSchema holders[2];
    for (unsigned depth = 0; depth < MaxSchemaDepth && current && !current->isNull(); ++depth) {
        OrderedKomColl own;
        own.enableReadAhead();
        if (int rc = current->classes(own, line)) return rc;
        own.start();
        DskClass scratch;
        for (KomObj* entry = nullptr; own.next(entry);) {
            uint16_t number = 0;
            if (int rc = as(entry, scratch).getNumber(&number, line)) return rc;
            uint8_t bit = uint8_t(1u << (number % 8));
            if (seen[number / 8] & bit) continue;
            seen[number / 8] |= bit;
            if (!classes.add(entry)) return KOM_ERR_NO_MEMORY;
        }
        DskSchema& next = holders[depth % 2];
        if (int rc = current->getSuperschema(next, line)) return rc;
        current = &next;
    }
    return 0;
}

int DskSchema::eachOfWithAllSuperschemas(KomColl& values,
                                         int (DskSchema::*members)(KomColl&, uint32_t) const,
                                         uint32_t line) const {
    OrderedKomColl chain;
    if (int rc = withAllSuperschemas(chain, line)) return rc;
    DskSchema scratch;
    for (uint32_t i = 0; i < chain.size(); ++i) {
        const DskSchema& schema = i + 1 == chain.size() ? *this : as(chain[i], scratch);
        if (int rc = (schema.*members)(values, line)) return rc;
    }
    return 0;
}

int DskSchema::allLibraries(KomColl& libraries, uint32_t line) const {
    return eachOfWithAllSuperschemas(libraries, &DskSchema::libraries, line);
}

int DskSchema::allFunctions(KomColl& functions, uint32_t line) const {
    return eachOfWithAllSuperschemas(functions, &DskSchema::functions, line);
}

int DskSchema::allImportedPackages(KomColl& packages, uint32_t line) const {
    return eachOfWithAllSuperschemas(packages, &DskSchema::importedPackages, line);
}

// ---- finding schemas and files -----------------------------------------------------------------

int DskSchema::findSchema(const char* name, DskSchema& schema, uint32_t line) const {
    const char* wanted = name ? name : "";
    for (const SystemSchema& system : SystemSchemas)
        if (std::strcmp(wanted, system.name) == 0) {
            DskObjectId oid{};
            oid.classId = MetaClassNumber;
            oid.instId = system.instance;
            schema.setOid(oid);
            return 0;
        }
    bool equal = false;
    if (int rc = nameIs(*this, wanted, equal, line)) return rc;
    if (equal) {
        schema.setOid(getOid());
        return 0;
    }
    schema.makeOidNull();
    return findSchemaBelow(wanted, schema, 0, line);
}

int DskSchema::findSchemaBelow(const char* name, DskSchema& schema, unsigned depth,
                               uint32_t line) const {
    if (depth >= MaxSchemaDepth) return 0;
    OrderedKomColl below;
    below.enableReadAhead();
    if (int rc = valuesFromProperty(PRP_Schema_subschemas, below, line)) return rc;
    below.start();
    DskSchema scratch;
    for (KomObj* entry = nullptr; below.next(entry) && schema.isNull();) {
        const DskSchema& member = as(entry, scratch);
        bool equal = false;
        if (int rc = nameIs(member, name, equal, line)) return rc;
        if (equal) {
            schema.setOid(member.getOid());
            return 0;
        }
        if (int rc = member.findSchemaBelow(name, schema, depth + 1, line)) return rc;
    }
    return 0;
}

namespace {

// The first file the look-up finds in a database of the schemas; failures
// count as no match.
template <class LookUp>
void firstFileIn(const OrderedKomColl& schemas, DskDbFile& file, LookUp lookUp, uint32_t line) {
    DskSchema scratch;
    for (uint32_t i = 0; i < schemas.size(); ++i) {
        OrderedKomColl databases;
        as(schemas[i], scratch).databases(databases, line);
        DskDatabase database(uint16_t(0));
        for (uint32_t j = 0; j < databases.size(); ++j) {
            DskDbFile found;
            if (lookUp(as(databases[j], database), found) == 0 && !found.isNull()) {
                file.setOid(found.getOid());
                return;
            }
        }
    }
}

} // namespace

int DskSchema::findDbFile(const char* fileName, DskDbFile& file, uint32_t line) const {
    file.makeOidNull();
    OrderedKomColl schemas;
    if (withAllSubschemas(schemas, line) != 0) return 0;
    firstFileIn(
        schemas, file,
        [&](const DskDatabase& database, DskDbFile& found) {
            return database.getLocalDbFile(fileName, found, line);
        },
        line);
    return 0;
}

int DskSchema::findDbFile(uint16_t fileNumber, DskDbFile& file, uint32_t line) const {
    file.makeOidNull();
    OrderedKomColl schemas;
    if (withAllSubschemas(schemas, line) != 0) return 0;
    firstFileIn(
        schemas, file,
        [&](const DskDatabase& database, DskDbFile& found) {
            return database.getLocalDbFile(fileNumber, found, line);
        },
        line);
    return 0;
}

int DskSchema::findDbFileExcluding(const char* fileName, const char* path,
                                   const DskDbFile& excluded, DskDbFile& found,
                                   uint32_t line) const {
    const char* wantedPath = path ? path : "";
    // Room for the wanted path and one character more: a longer stored path
    // does not fit and cannot be equal.
    std::vector<char> stored(std::strlen(wantedPath) + 2);
    OrderedKomColl schemas;
    if (int rc = withAllLatestSubschemas(schemas, line)) return rc;
    DskSchema scratch;
    for (uint32_t i = 0; i < schemas.size(); ++i) {
        OrderedKomColl databases;
        if (int rc = as(schemas[i], scratch).databases(databases, line)) return rc;
        DskDatabase database(uint16_t(0));
        for (uint32_t j = 0; j < databases.size(); ++j) {
            if (int rc = as(databases[j], database).getDbFile(fileName, found, line)) return rc;
            if (found.isNull() || sameObject(found, excluded)) continue;
            int rc = found.getPath(stored.data(), uint32_t(stored.size()), line);
            if (rc == KOM_ERR_TEXT_TOO_LONG) continue;
            if (rc) return rc;
            if (std::strcmp(stored.data(), wantedPath) == 0) return 0;
        }
    }
    found.makeOidNull();
    return 0;
}

int DskSchema::findDbFile(const char* fileName, const char* path, DskDbFile& found,
                          uint32_t line) const {
    DskDbFile none(uint16_t(0));
    return findDbFileExcluding(fileName, path, none, found, line);
}
