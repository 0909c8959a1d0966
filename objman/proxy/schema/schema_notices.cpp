// The change notices of schemas and class maps, and the class map's
// readers.
#include "kom.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* MsgStructureChanged = "_structureChanged";
constexpr const char* MsgChangingCat = "_structureChangedChangingCat";
constexpr const char* MsgChangingConst = "_structureChangedChangingConst";
constexpr const char* MsgChangingLocaleFormat = "_structureChangedChangingLF";
constexpr const char* MsgChangingFunction = "_structureChangedChangingFunc";
constexpr const char* MsgRpsDeleteCls = "_structureChangedRPSDeleteCls";
constexpr const char* MsgRpsChangeCls = "_structureChangedRPSChangeCls";

// A notice with an entity, two flags and an array.
int changingWithArray(const DskSchema& schema, const char* message, const DskObject& entity,
                      bool first, bool second, const DskArray& array, DskObject& result,
                      uint32_t line) {
    DskParam entityCell = objectCell(&entity);
    DskParam firstCell = booleanCell(first);
    DskParam secondCell = booleanCell(second);
    DskParam arrayCell = objectCell(&array);
    ParamList list{&entityCell, &firstCell, &secondCell, &arrayCell};
    return notice(schema, message, list.cell(), result, line);
}

// A notice with a class (null: the null identifier) answering a Boolean,
// copied only when the answer is still a Boolean.
int rpsNotice(const DskSchema& schema, const char* message, const DskClass* cls, bool& answer,
              uint32_t line) {
    DskParam parameter = objectCell(cls);
    DskParam result = booleanResult(USAGE_CONSTANT);
    int rc = schema.sendMsg(message, &parameter, &result, line);
    if (result.header.format == DSKBOOLEAN) answer = result.body.boolean != 0;
    return rc;
}

} // namespace

int DskSchema::structureChanged(DskSchema& result, uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

int DskSchema::structureChangedChangingCat(const DskConstantCategory& category, bool flag,
                                           DskConstantCategory& result, uint32_t line) const {
    DskParam categoryCell = objectCell(&category);
    DskParam flagCell = booleanCell(flag);
    ParamList list{&categoryCell, &flagCell};
    return notice(*this, MsgChangingCat, list.cell(), result, line);
}

int DskSchema::structureChangedChangingConst(const DskConstant& constant, bool first, bool second,
                                             const DskArray& array, DskConstant& result,
                                             uint32_t line) const {
    return changingWithArray(*this, MsgChangingConst, constant, first, second, array, result,
                             line);
}

int DskSchema::structureChangedChangingLocaleFormat(const DskLocaleFormat& format, bool first,
                                                    bool second, const DskArray& array,
                                                    DskLocaleFormat& result,
                                                    uint32_t line) const {
    return changingWithArray(*this, MsgChangingLocaleFormat, format, first, second, array, result,
                             line);
}

int DskSchema::structureChangedChangingFunction(const DskFunction& function, bool first,
                                                bool second, const DskArray& array,
                                                DskFunction& result, uint32_t line) const {
    return changingWithArray(*this, MsgChangingFunction, function, first, second, array, result,
                             line);
}

int DskSchema::structureChangedRPSDeleteCls(const DskClass* cls, bool& answer,
                                            uint32_t line) const {
    return rpsNotice(*this, MsgRpsDeleteCls, cls, answer, line);
}

int DskSchema::structureChangedRPSChangeCls(const DskClass* cls, bool& answer,
                                            uint32_t line) const {
    return rpsNotice(*this, MsgRpsChangeCls, cls, answer, line);
}

// ---- DskDbClassMap -------------------------------------------------------------------------

int DskDbClassMap::getMode(uint8_t* mode, uint32_t line) const {
    return readByte(*this, PRP_DbClassMap_mode, mode, line);
}

int DskDbClassMap::getRemapMode(char* mode, uint32_t line) const {
    return readChar(*this, PRP_DbClassMap_remapMode, mode, line);
}

int DskDbClassMap::getDiskClass(DskClass*& cls, uint32_t line) const {
    return readNew(*this, PRP_DbClassMap_diskClass, cls, line);
}

int DskDbClassMap::getDiskClass(DskClass& cls, uint32_t line) const {
    return getProperty(PRP_DbClassMap_diskClass, cls, line);
}

int DskDbClassMap::getDiskFile(DskDbFile*& file, uint32_t line) const {
    return readNew(*this, PRP_DbClassMap_diskFile, file, line);
}

int DskDbClassMap::getDiskFile(DskDbFile& file, uint32_t line) const {
    return getProperty(PRP_DbClassMap_diskFile, file, line);
}

int DskDbClassMap::getDatabase(DskDatabase& database, uint32_t line) const {
    return getProperty(PRP_DbClassMap_database, database, line);
}

int DskDbClassMap::getClassName(char* name, uint32_t size, uint32_t line) const {
    DskClass cls;
    if (int rc = getProperty(PRP_DbClassMap_diskClass, cls, line)) return rc;
    return cls.getName(name, size, line);
}

int DskDbClassMap::getFileName(char* name, uint32_t size, uint32_t line) const {
    DskDbFile file;
    if (int rc = getProperty(PRP_DbClassMap_diskFile, file, line)) return rc;
    return file.getName(name, size, line);
}

int DskDbClassMap::structureChanged(DskDbClassMap& result, uint32_t line) const {
    return notice(*this, MsgStructureChanged, nullptr, result, line);
}

int DskDbClassMap::setDiskClass(const DskClass* cls, uint32_t line) {
    return writeRef(*this, PRP_DbClassMap_diskClass, cls, line);
}

int DskDbClassMap::setDiskFile(const DskDbFile* file, uint32_t line) {
    return writeRef(*this, PRP_DbClassMap_diskFile, file, line);
}

int DskDbClassMap::setMode(uint8_t mode, uint32_t line) {
    return setProperty(PRP_DbClassMap_mode, char(mode), line);
}

int DskDbClassMap::setRemapMode(char mode, uint32_t line) {
    return setProperty(PRP_DbClassMap_remapMode, mode, line);
}
