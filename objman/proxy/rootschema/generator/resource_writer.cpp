// Record layouts of the built-in schema resource, written field by field.
#include "resource_writer.h"

#include <algorithm>
#include <cstring>

#include "schema_builder.h"

namespace rootschema {
namespace {

// Record sizes, in section order after the schema record.
enum : size_t {
    kSchemaSize = 62,
    kClassSize = 64,
    kPrimitiveSize = 38,
    kPseudoTypeSize = 36,
    kCollClassSize = 116,
    kSubclassSize = 62,
    kPrimAttributeSize = 108,
    kInverseRefSize = 106,
    kImplicitRefSize = 102,
    kRelationshipSize = 189,
    kDictKeySize = 63,
    kLibrarySize = 31,
    kMethodSize = 168,
    kTypeMethodSize = 164,
    kRoutineSize = 93,
    kAccessSize = 62,
    kParamSize = 125,
    kServerSize = 100,
    kDbSize = 66,
    kFileSize = 66,
    kMapSize = 95,
};

// One zero-filled record under construction.
class Record {
public:
    explicit Record(size_t size) : _bytes(size, 0) {}

    void name(size_t offset, size_t width, const std::string& text) {
        // The builder refused longer names; the field keeps a zero byte.
        const size_t n = std::min(text.size(), width - 1);
        std::memcpy(&_bytes[offset], text.data(), n);
    }
    void u8(size_t offset, uint8_t value) { _bytes[offset] = value; }
    void flag(size_t offset, bool value) { _bytes[offset] = value ? 1 : 0; }
    void u16(size_t offset, uint16_t value) {
        _bytes[offset] = uint8_t(value);
        _bytes[offset + 1] = uint8_t(value >> 8);
    }
    void u32(size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            _bytes[offset + size_t(i)] = uint8_t(value >> (8 * i));
    }
    const std::vector<uint8_t>& bytes() const { return _bytes; }

private:
    std::vector<uint8_t> _bytes;
};

class Writer {
public:
    explicit Writer(const Schema& schema) : _schema(schema) {
        for (const Class* cls : schema.classesByName)
            if (!cls->isCollection())
                _plainByName.push_back(cls);
            else
                _collectionsByName.push_back(cls);
        _primitives = byName(schema.primitives);
        _pseudoTypes = byName(schema.pseudoTypes);
        _servers = byName(schema.servers);
        _databases = byName(schema.databases);
        _libraries = schema.libraries;
        std::sort(_libraries.begin(), _libraries.end(), nameLess);
    }

    std::vector<uint8_t> run() {
        _out.assign(_schema.version.begin(), _schema.version.end());
        _out.push_back(0);
        Record schemaRecord(kSchemaSize);
        schemaRecord.name(0, 31, _schema.name);
        emit(schemaRecord); // no superschema
        classes();
        primitives();
        pseudoTypes();
        collClasses();
        subclasses();
        properties(PropertyKind::Attribute, kPrimAttributeSize);
        properties(PropertyKind::ExplicitRef, kInverseRefSize);
        properties(PropertyKind::ImplicitRef, kImplicitRefSize);
        relationships();
        dictKeys();
        libraries();
        methods();
        end(kTypeMethodSize); // the content gives primitive types no methods
        routines(true);
        routines(false);
        end(kAccessSize); // nor access types
        params();
        servers();
        databases();
        files();
        maps();
        return std::move(_out);
    }

private:
    void emit(const Record& record) {
        _out.insert(_out.end(), record.bytes().begin(), record.bytes().end());
    }
    void end(size_t size) { emit(Record(size)); }

    // The eight lifetime and final flags, in record order.
    static void lifetimeFlags(Record& r, size_t offset, const Class& c) {
        const bool flags[] = {c.persistentAllowed,         c.transientAllowed,
                              c.sharedTransientAllowed,    c.subclassPersistentAllowed,
                              c.subclassTransientAllowed,  c.subclassSharedTransientAllowed,
                              c.final,                     c.subschemaFinal};
        for (size_t i = 0; i < 8; ++i)
            r.flag(offset + i, flags[i]);
    }

    void classes() {
        for (const Class* c : _plainByName) {
            Record r(kClassSize);
            r.name(0, 32, c->name);
            r.u32(32, c->volatility);
            r.u16(36, c->number);
            r.u16(38, c->metaClassNumber);
            r.u32(40, c->instanceNumber);
            r.flag(44, c->abstract);
            r.u8(45, c->access);
            r.u8(46, c->subAccess);
            r.flag(47, c->transient);
            r.u16(48, c->propertyNumberBase);
            r.u16(50, c->ordinalBase);
            r.u16(52, c->methodNumberBase);
            r.u8(54, c->referenceSubIdBase);
            r.u8(55, c->primitiveSubIdBase);
            lifetimeFlags(r, 56, *c);
            emit(r);
        }
        end(kClassSize);
    }

    void primitives() {
        for (const Primitive* p : _primitives) {
            Record r(kPrimitiveSize);
            r.name(0, 32, p->name);
            r.u16(32, p->number);
            r.u8(34, p->access);
            r.u8(35, p->subAccess);
            r.u16(36, p->methodBase);
            emit(r);
        }
        end(kPrimitiveSize);
    }

    void pseudoTypes() {
        for (const PseudoType* p : _pseudoTypes) {
            Record r(kPseudoTypeSize);
            r.name(0, 32, p->name);
            r.u16(32, p->number);
            r.u8(34, p->access);
            r.u8(35, p->subAccess);
            emit(r);
        }
        end(kPseudoTypeSize);
    }

    void collClasses() {
        for (const Class* c : _collectionsByName) {
            Record r(kCollClassSize);
            r.name(0, 32, c->name);
            r.u16(32, c->number);
            r.u16(34, c->metaClassNumber);
            r.u32(36, c->instanceNumber);
            r.flag(40, c->abstract);
            r.u8(41, c->access);
            r.u8(42, c->subAccess);
            r.name(43, 31, c->members);
            r.flag(74, c->duplicatesAllowed);
            r.flag(75, c->transient);
            r.u16(76, c->propertyNumberBase);
            r.u16(78, c->ordinalBase);
            r.u16(80, c->methodNumberBase);
            r.u8(82, c->referenceSubIdBase);
            r.u8(83, c->primitiveSubIdBase);
            lifetimeFlags(r, 84, *c);
            r.u32(92, c->maxBlockSize);
            r.u32(96, c->maxLogicalBlockSize);
            r.u32(100, c->blockSize);
            r.u32(104, c->loadFactor);
            r.u32(108, c->expectedPopulation);
            r.u32(112, c->volatility);
            emit(r);
        }
        end(kCollClassSize);
    }

    void subclasses() {
        for (const Class* c : _schema.classesByName) {
            if (!c->superclass)
                continue;
            Record r(kSubclassSize);
            r.name(0, 31, c->superclass->name);
            r.name(31, 31, c->name);
            emit(r);
        }
        end(kSubclassSize);
    }

    // A class's own properties of one kind, by name.
    static std::vector<const Property*> ownProperties(const Class& c, PropertyKind kind) {
        return byName<Property>(c.properties, &Property::name,
                                [kind](const Property& p) { return p.kind == kind; });
    }

    void properties(PropertyKind kind, size_t size) {
        for (const Class* c : _schema.classesByName) {
            for (const Property* p : ownProperties(*c, kind)) {
                Record r(size);
                r.name(0, 31, c->name);
                r.name(31, 31, p->name);
                r.name(62, 31, p->type);
                r.u16(94, p->number);
                r.u16(96, p->ordinal);
                r.u8(98, p->subId);
                switch (kind) {
                case PropertyKind::Attribute:
                    r.u32(100, p->storedLength);
                    r.u8(104, p->access);
                    r.u8(105, p->subAccess);
                    r.flag(106, p->isVirtual);
                    break;
                case PropertyKind::ExplicitRef:
                    r.u8(99, p->updateMode);
                    r.u8(100, p->refKind);
                    r.u8(101, p->access);
                    r.u8(102, p->subAccess);
                    r.flag(103, p->isVirtual);
                    r.flag(104, p->allowTransToPersistRef);
                    break;
                case PropertyKind::ImplicitRef:
                    r.u8(99, p->access);
                    r.u8(100, p->subAccess);
                    r.flag(101, p->isVirtual);
                    break;
                }
                emit(r);
            }
        }
        end(size);
    }

    // Each inverse once, from its left end: per class by name, per explicit
    // reference by name, the inverses of which it is the left reference in
    // the order they were given.
    void relationships() {
        for (const Class* c : _schema.classesByName) {
            for (const Property* p : ownProperties(*c, PropertyKind::ExplicitRef)) {
                for (const Inverse& inverse : _schema.inverses) {
                    if (inverse.leftClass != c->name || inverse.leftReference != p->name)
                        continue;
                    Record r(kRelationshipSize);
                    r.name(0, 31, "X");
                    r.u8(31, inverse.kind);
                    r.name(32, 31, inverse.leftClass);
                    r.name(63, 31, "X");
                    r.name(94, 31, inverse.leftReference);
                    r.name(125, 31, inverse.rightClass);
                    r.name(156, 31, inverse.rightReference);
                    emit(r);
                }
            }
        }
        end(kRelationshipSize);
    }

    void dictKeys() {
        for (const Class* c : _collectionsByName) {
            for (const Key& key : c->keys) {
                Record r(kDictKeySize);
                r.name(0, 31, c->name);
                r.name(31, 31, key.property);
                r.flag(62, key.caseInsensitive);
                emit(r);
            }
        }
        end(kDictKeySize);
    }

    void libraries() {
        for (const std::string& library : _libraries) {
            Record r(kLibrarySize);
            r.name(0, 31, library);
            emit(r);
        }
        end(kLibrarySize);
    }

    // Superclasses before subclasses, so that every super method is known
    // when its method is read.
    void methods() {
        for (const Class* c : _schema.hierarchy) {
            for (const Method* m : byName(c->methods)) {
                Record r(kMethodSize);
                r.name(0, 31, c->name);
                r.name(31, 31, m->name);
                r.name(62, 31, m->entry);
                r.name(93, 31, m->library);
                r.name(124, 31, m->returns);
                r.u16(156, m->number);
                r.flag(158, m->updating);
                r.flag(159, m->final);
                r.flag(160, m->subschemaFinal);
                r.flag(161, m->subschemaCopyFinal);
                r.flag(162, m->lockReceiver);
                r.u8(163, m->access);
                r.u8(164, m->subAccess);
                r.flag(165, m->abstract);
                r.u8(166, m->location);
                r.flag(167, false); // no built-in method names a super method
                emit(r);
            }
        }
        end(kMethodSize);
    }

    void routines(bool constructors) {
        for (const Class* c : _schema.classesByName) {
            const std::optional<Routine>& routine = constructors ? c->constructor : c->destructor;
            if (!routine)
                continue;
            Record r(kRoutineSize);
            r.name(0, 31, c->name);
            r.name(31, 31, routine->entry);
            r.name(62, 31, routine->library);
            emit(r);
        }
        end(kRoutineSize);
    }

    void params() {
        for (const Class* c : _schema.classesByName) {
            for (const Method* m : byName(c->methods)) {
                for (const Param& p : m->params) {
                    Record r(kParamSize);
                    r.name(0, 31, c->name);
                    r.name(31, 31, m->name);
                    r.name(62, 31, p.name);
                    r.u8(93, p.usage);
                    r.name(94, 31, p.type);
                    emit(r);
                }
            }
        }
        end(kParamSize);
    }

    void servers() {
        for (const Server* s : _servers) {
            Record r(kServerSize);
            r.name(0, 31, s->name);
            r.name(31, 31, s->dbLibrary);
            r.u16(62, s->location);
            r.u16(64, s->port);
            r.u16(66, s->connection);
            r.name(68, 32, s->network);
            emit(r);
        }
        end(kServerSize);
    }

    void databases() {
        for (const Database* db : _databases) {
            Record r(kDbSize);
            r.name(0, 32, db->name);
            r.u16(32, db->number);
            r.name(34, 32, db->server);
            emit(r);
        }
        end(kDbSize);
    }

    void files() {
        for (const Database* db : _databases) {
            for (const DbFile* f : byName<DbFile>(_schema.files, &DbFile::name,
                                                  [db](const DbFile& f) { return f.database == db->name; })) {
                Record r(kFileSize);
                r.name(0, 31, db->name);
                r.name(31, 31, f->name);
                r.flag(62, f->isDefault);
                r.u16(64, f->number);
                emit(r);
            }
        }
        end(kFileSize);
    }

    void maps() {
        for (const Database* db : _databases) {
            for (const ClassMap* m : byName<ClassMap>(_schema.maps, &ClassMap::className,
                                                      [db](const ClassMap& m) { return m.database == db->name; })) {
                Record r(kMapSize);
                r.name(0, 31, db->name);
                r.name(31, 31, m->className);
                r.name(62, 31, m->file);
                r.u8(93, m->mode);
                r.u8(94, m->remapMode);
                emit(r);
            }
        }
        end(kMapSize);
    }

    const Schema& _schema;
    std::vector<const Class*> _plainByName;
    std::vector<const Class*> _collectionsByName;
    std::vector<const Primitive*> _primitives;
    std::vector<const PseudoType*> _pseudoTypes;
    std::vector<const Server*> _servers;
    std::vector<const Database*> _databases;
    std::vector<std::string> _libraries;
    std::vector<uint8_t> _out;
};

} // namespace

std::vector<uint8_t> writeResource(const Schema& schema) { return Writer(schema).run(); }

} // namespace rootschema
