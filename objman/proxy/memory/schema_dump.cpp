// The dump writer: the resource of an in-memory schema and its subschemas,
// the same records the loader reads. Unused bytes and the bytes after a
// name's zero are written as zero, so the same schema gives the same bytes.
#include <cstring>
#include <string>

#include "dsk_mem_schema.h"
#include "kom_errors.h"
#include "memory/mem_file_output.h"
#include "memory/resource_layout.h"

using namespace memresource;

namespace {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void schemaBlock(DskMemSchema& schema);

private:
    // A record of the section's size, zero-filled, appended by done().
    uint8_t* begin(size_t size) {
        record_.assign(size, 0);
        return record_.data();
    }
    void done() { out_.append(reinterpret_cast<const char*>(record_.data()), record_.size()); }
    void terminator(unsigned section) {
        begin(RecordSize[section]);
        done();
    }
    static void name(uint8_t* at, size_t offset, size_t width, const char* text) {
        std::strncpy(reinterpret_cast<char*>(at + offset), text, width - 1);
    }

    void classRecord(DskClass& cls);
    void property(DskClass& owner, const DskMemProperty& p);
    void method(unsigned section, const char* ownerName, const DskMemExternalMethod& m);
    void lifeMethod(unsigned section, const char* className, const DskMemExternalMethod& m);

    std::string& out_;
    std::basic_string<uint8_t> record_;
};

// The classes of the schema by name (plain and collection together).
template <class Each> void eachClass(const DskMemSchema& schema, Each each) {
    const DskMemNameDict& classes = schema.classDict();
    for (uint32_t i = 0; i < classes.size(); ++i) each(*static_cast<DskClass*>(classes.at(i)));
}

template <class T, class Each> void eachIn(const DskMemNameDict& dict, Each each) {
    for (uint32_t i = 0; i < dict.size(); ++i) each(*static_cast<T*>(dict.at(i)));
}

void putClassFlags(uint8_t* at, size_t bases, size_t flags, const DskMemClassValues& v) {
    put16(at + bases, v.propertyNumberBase);
    put16(at + bases + 2, v.ordinalBase);
    put16(at + bases + 4, v.methodNumberBase);
    at[bases + 6] = v.referenceSubIdBase;
    at[bases + 7] = v.primitiveSubIdBase;
    const bool values[8] = {v.persistentAllowed,         v.transientAllowed,
                            v.sharedTransientAllowed,    v.subclassPersistentAllowed,
                            v.subclassTransientAllowed,  v.subclassSharedTransientAllowed,
                            v.final,                     v.subschemaFinal};
    for (size_t i = 0; i < 8; ++i) at[flags + i] = values[i] ? 1 : 0;
}

void Writer::classRecord(DskClass& cls) {
    const DskMemClassState& s = *memClassOf(&cls);
    const DskMemClassValues& v = s.values;
    const DskObjectId& oid = cls.getOid();
    const uint16_t meta = classNumberOf(oid.classId);
    if (auto* coll = dynamic_cast<DskMemCollClass*>(&cls)) {
        uint8_t* at = begin(RecordSize[CollClasses]);
        name(at, 0, 32, s.name.c_str());
        put16(at + 32, v.number);
        put16(at + 34, meta);
        put32(at + 36, oid.instId);
        at[40] = v.abstract;
        at[41] = v.access;
        at[42] = v.subAccess;
        name(at, 43, 31, memNameOf(coll->coll().memberType));
        at[74] = coll->coll().duplicatesAllowed;
        at[75] = v.transient;
        putClassFlags(at, 76, 84, v);
        put32(at + 92, coll->coll().maxBlockSize);
        put32(at + 96, coll->coll().maxLogicalBlockSize);
        put32(at + 100, coll->coll().blockSize);
        put32(at + 104, coll->coll().loadFactor);
        put32(at + 108, coll->coll().expectedPopulation);
        put32(at + 112, uint32_t(v.instanceVolatility));
    } else {
        uint8_t* at = begin(RecordSize[Classes]);
        name(at, 0, 32, s.name.c_str());
        put32(at + 32, uint32_t(v.instanceVolatility));
        put16(at + 36, v.number);
        put16(at + 38, meta);
        put32(at + 40, oid.instId);
        at[44] = v.abstract;
        at[45] = v.access;
        at[46] = v.subAccess;
        at[47] = v.transient;
        putClassFlags(at, 48, 56, v);
    }
    done();
}

void Writer::property(DskClass& owner, const DskMemProperty& p) {
    const DskMemPropertyValues& v = p.values;
    const unsigned section =
        p.isMemPrimAttribute() ? PrimAttributes : p.isMemExplicitInverseRef() ? InverseRefs
                                                                            : ImplicitRefs;
    uint8_t* at = begin(RecordSize[section]);
    name(at, 0, 31, memNameOf(&owner));
    name(at, 31, 31, p.name.c_str());
    name(at, 62, 31, memNameOf(v.type));
    put16(at + 94, v.number);
    put16(at + 96, v.ordinal);
    at[98] = v.subId;
    if (section == PrimAttributes) {
        put32(at + 100, v.length);
        at[104] = v.access;
        at[105] = v.subAccess;
        at[106] = v.isVirtual;
    } else if (section == InverseRefs) {
        at[99] = v.updateMode;
        at[100] = v.kind;
        at[101] = v.access;
        at[102] = v.subAccess;
        at[103] = v.isVirtual;
        at[104] = v.allowTransToPersistRef;
    } else {
        at[99] = v.access;
        at[100] = v.subAccess;
        at[101] = v.isVirtual;
    }
    done();
}

void Writer::method(unsigned section, const char* ownerName, const DskMemExternalMethod& m) {
    const DskMemMethodValues& v = m.values;
    uint8_t* at = begin(RecordSize[section]);
    name(at, 0, 31, ownerName);
    name(at, 31, 31, m.name.c_str());
    name(at, 62, 31, m.entrypoint.c_str());
    name(at, 93, 31, memNameOf(v.library));
    name(at, 124, 31, v.returnType ? memNameOf(v.returnType->type) : "");
    put16(at + 156, v.number);
    at[158] = v.updating;
    at[159] = v.final;
    at[160] = v.subschemaFinal;
    at[161] = v.subschemaCopyFinal;
    if (section == Methods) {
        at[162] = v.lockReceiver;
        at[163] = v.access;
        at[164] = v.subAccess;
        at[165] = v.abstract;
        at[166] = v.executionLocation;
        at[167] = v.superMethod != nullptr;
    } else {
        at[162] = v.access;
        at[163] = v.subAccess;
    }
    done();
}

void Writer::lifeMethod(unsigned section, const char* className, const DskMemExternalMethod& m) {
    uint8_t* at = begin(RecordSize[section]);
    name(at, 0, 31, className);
    name(at, 31, 31, m.entrypoint.c_str());
    name(at, 62, 31, memNameOf(m.values.library));
    done();
}

void Writer::schemaBlock(DskMemSchema& schema) {
    DskMemSchema* superschema = nullptr;
    schema.getSuperschema(superschema);
    uint8_t* head = begin(SchemaRecordSize);
    name(head, 0, 31, schema.name());
    name(head, 31, 31, superschema ? superschema->name() : "");
    done();
    schema.updateClassInstIds();

    eachClass(schema, [&](DskClass& cls) {
        if (!cls.isMemCollClass()) classRecord(cls);
    });
    terminator(Classes);
    eachIn<DskMemPrimType>(schema.primitiveDict(), [&](DskMemPrimType& type) {
        uint8_t* at = begin(RecordSize[Primitives]);
        name(at, 0, 32, type.name());
        put16(at + 32, type.number());
        at[34] = type.access();
        at[35] = type.subAccess();
        put16(at + 36, type.methodNumberBase());
        done();
    });
    terminator(Primitives);
    eachIn<DskMemPrimType>(schema.pseudoTypeDict(), [&](DskMemPrimType& type) {
        uint8_t* at = begin(RecordSize[PseudoTypes]);
        name(at, 0, 32, type.name());
        put16(at + 32, type.number());
        at[34] = type.access();
        at[35] = type.subAccess();
        done();
    });
    terminator(PseudoTypes);
    eachClass(schema, [&](DskClass& cls) {
        if (cls.isMemCollClass()) classRecord(cls);
    });
    terminator(CollClasses);
    eachClass(schema, [&](DskClass& cls) {
        const DskMemClassState& s = *memClassOf(&cls);
        if (!s.superclass) return;
        uint8_t* at = begin(RecordSize[Subclasses]);
        name(at, 0, 31, memNameOf(s.superclass));
        name(at, 31, 31, s.name.c_str());
        done();
    });
    terminator(Subclasses);
    for (unsigned section : {PrimAttributes, InverseRefs, ImplicitRefs}) {
        eachClass(schema, [&](DskClass& cls) {
            eachIn<DskMemProperty>(memClassOf(&cls)->properties, [&](DskMemProperty& p) {
                const bool mine = section == PrimAttributes ? p.isMemPrimAttribute()
                                  : section == InverseRefs  ? p.isMemExplicitInverseRef()
                                                            : p.isMemImplicitInverseRef();
                if (mine) property(cls, p);
            });
        });
        terminator(section);
    }
    eachClass(schema, [&](DskClass& cls) {
        eachIn<DskMemProperty>(memClassOf(&cls)->properties, [&](DskMemProperty& p) {
            if (!p.isMemExplicitInverseRef()) return;
            for (uint32_t i = 0; i < p.inverses.size(); ++i) {
                auto* inverse = static_cast<DskMemInverse*>(p.inverses.at(i));
                if (inverse->left != &p) continue;
                uint8_t* at = begin(RecordSize[Relationships]);
                name(at, 0, 31, "X");
                at[31] = inverse->kind;
                name(at, 32, 31, memNameOf(inverse->left->values.schemaType));
                name(at, 63, 31, "X");
                name(at, 94, 31, inverse->left->name.c_str());
                name(at, 125, 31, memNameOf(inverse->right->values.schemaType));
                name(at, 156, 31, inverse->right->name.c_str());
                done();
            }
        });
    });
    terminator(Relationships);
    eachClass(schema, [&](DskClass& cls) {
        auto* coll = dynamic_cast<DskMemCollClass*>(&cls);
        if (!coll) return;
        for (uint32_t i = 0; i < coll->keyArray().size(); ++i) {
            auto* key = static_cast<DskMemMemberKey*>(coll->keyArray().at(i));
            uint8_t* at = begin(RecordSize[DictKeys]);
            name(at, 0, 31, memNameOf(coll));
            name(at, 31, 31, memNameOf(key->keyProperty()));
            at[62] = key->caseInsensitive();
            done();
        }
    });
    terminator(DictKeys);
    eachIn<DskMemLibrary>(schema.libraryDict(), [&](DskMemLibrary& library) {
        name(begin(RecordSize[Libraries]), 0, 31, library.name.c_str());
        done();
    });
    terminator(Libraries);
    OrderedKomColl hierarchy(300);
    // The schema's own classes: a subschema's block names only what it holds.
    schema.classesHierarchical(hierarchy, true);
    for (uint32_t i = 0; i < hierarchy.size(); ++i) {
        DskMemClassState& s = *memClassOf(static_cast<DskObject*>(hierarchy[i]));
        eachIn<DskMemExternalMethod>(s.methods, [&](DskMemExternalMethod& m) {
            method(Methods, s.name.c_str(), m);
        });
    }
    terminator(Methods);
    eachIn<DskMemPrimType>(schema.primitiveDict(), [&](DskMemPrimType& type) {
        eachIn<DskMemExternalMethod>(type.methodDict(), [&](DskMemExternalMethod& m) {
            method(TypeMethods, type.name(), m);
        });
    });
    terminator(TypeMethods);
    eachClass(schema, [&](DskClass& cls) {
        if (auto* m = memClassOf(&cls)->constructor) lifeMethod(Constructors, memNameOf(&cls), *m);
    });
    terminator(Constructors);
    eachClass(schema, [&](DskClass& cls) {
        if (auto* m = memClassOf(&cls)->destructor) lifeMethod(Destructors, memNameOf(&cls), *m);
    });
    terminator(Destructors);
    eachClass(schema, [&](DskClass& cls) {
        eachIn<DskClass>(memClassOf(&cls)->accessTypes, [&](DskClass& type) {
            uint8_t* at = begin(RecordSize[AccessTypes]);
            name(at, 0, 31, memNameOf(&cls));
            name(at, 31, 31, memNameOf(&type));
            done();
        });
    });
    terminator(AccessTypes);
    const auto parameters = [&](const char* ownerName, const DskMemNameDict& methods) {
        eachIn<DskMemExternalMethod>(methods, [&](DskMemExternalMethod& m) {
            for (uint32_t i = 0; i < m.parameters.size(); ++i) {
                auto* p = static_cast<DskMemParameter*>(m.parameters.at(i));
                uint8_t* at = begin(RecordSize[Params]);
                name(at, 0, 31, ownerName);
                name(at, 31, 31, m.name.c_str());
                name(at, 62, 31, p->name.c_str());
                at[93] = p->usage;
                name(at, 94, 31, memNameOf(p->type));
                done();
            }
        });
    };
    eachClass(schema, [&](DskClass& cls) { parameters(memNameOf(&cls), memClassOf(&cls)->methods); });
    eachIn<DskMemPrimType>(schema.primitiveDict(),
                           [&](DskMemPrimType& type) { parameters(type.name(), type.methodDict()); });
    terminator(Params);
    eachIn<DskMemDbServer>(schema.dbServerDict(), [&](DskMemDbServer& server) {
        uint8_t* at = begin(RecordSize[Servers]);
        name(at, 0, 31, server.name.c_str());
        name(at, 31, 31, server.dbLibrary.c_str());
        put16(at + 62, server.locationType);
        put16(at + 64, server.connectionPort);
        put16(at + 66, server.connectionType);
        name(at, 68, 32, server.identification.c_str());
        done();
    });
    terminator(Servers);
    eachIn<DskMemDatabase>(schema.databaseDict(), [&](DskMemDatabase& database) {
        uint8_t* at = begin(RecordSize[Databases]);
        name(at, 0, 32, database.name.c_str());
        put16(at + 32, database.number);
        name(at, 34, 32, database.serverName.c_str());
        done();
    });
    terminator(Databases);
    eachIn<DskMemDatabase>(schema.databaseDict(), [&](DskMemDatabase& database) {
        eachIn<DskMemDbFile>(database.fileDict, [&](DskMemDbFile& file) {
            uint8_t* at = begin(RecordSize[Files]);
            name(at, 0, 31, database.name.c_str());
            name(at, 31, 31, file.name.c_str());
            at[62] = file.isDefault;
            put16(at + 64, file.number);
            done();
        });
    });
    terminator(Files);
    eachIn<DskMemDatabase>(schema.databaseDict(), [&](DskMemDatabase& database) {
        eachIn<DskMemDbClassMap>(database.classMapDict, [&](DskMemDbClassMap& map) {
            uint8_t* at = begin(RecordSize[Maps]);
            name(at, 0, 31, database.name.c_str());
            name(at, 31, 31, memNameOf(map.cls));
            name(at, 62, 31, memNameOf(map.file));
            at[93] = map.mode;
            at[94] = map.remapMode;
            done();
        });
    });
    terminator(Maps);
}

void dumpBlocks(Writer& writer, DskMemSchema& schema) {
    writer.schemaBlock(schema);
    eachIn<DskMemSchema>(schema.subschemaDict(),
                         [&](DskMemSchema& subschema) { dumpBlocks(writer, subschema); });
}

} // namespace

int DskMemSchema::dumpSchema(std::string& bytes) {
    bytes.assign(version_);
    bytes.push_back('\0');
    Writer writer(bytes);
    dumpBlocks(writer, *this);
    return 0;
}

int DskMemSchema::dumpSchema(const char* fileName) {
    std::string bytes;
    if (int rc = dumpSchema(bytes)) return rc;
    // At most 255 characters of the name.
    const std::string path(fileName ? fileName : "", 0,
                           std::min<size_t>(fileName ? std::strlen(fileName) : 0, 255));
    return memfile::writeNewFile(path.c_str(), bytes, false, KOM_ERR_DUMP_OPEN);
}
