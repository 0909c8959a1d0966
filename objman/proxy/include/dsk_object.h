// DskObject: the proxy of any persistent or transient object. It holds the
// object's identifier and reaches the object through the object manager's
// entry points, for the calling thread's process (so with its locks and its
// transaction). Every member that reaches the object manager returns its
// error number unchanged (0 for success); a thread that is not signed on
// gets 1219.
//
// A proxy is cheap: copying it copies the identifier, destroying it touches
// nothing stored. The in-memory bootstrap meta objects derive from it and
// replace the virtual operations (isProxyObject, the version operations,
// storeOnDisk) and the typed accessors of the meta-schema proxies.
//
// Properties are named by a PropertyRef: a KomClassFeatureLevel, a name, a
// class and feature number, or a caller's feature cell. The trailing
// argument of every member is the caller's source line.
//
// Texts and bytes read into a caller's buffer take the buffer's size and
// never write past it: a value that does not fit gives 1035 (text) or 1091
// (bytes) and leaves the buffer as it was.
#pragma once

#include <cstdint>

#include "dsk_decimal.h"
#include "dsk_param.h"
#include "kom_obj.h"
#include "kom_types.h"
#include "kos_export.h"

class KelpTextString;
class KelpBinaryString;
class KomColl;
class DskClass;

// The buffer a name is read into when the caller gives no size: a name of at
// most 30 characters and its nul.
constexpr uint32_t DskNameSize = 31;

// The feature cell that names a property or a method.
class KOS_EXPORT PropertyRef {
public:
    PropertyRef(const KomClassFeatureLevel& feature);
    // A name (a C string the cell points at; it must outlive the call).
    PropertyRef(const char* name);
    // By class and feature number (format 15).
    PropertyRef(uint16_t classNo, uint16_t featureNo);
    // A caller's feature cell, copied (an Integer feature reference, a
    // format-46 cell with its handle word, ...).
    PropertyRef(const DskParam& cell);

    DskParam* cell() const { return &cell_; }

private:
    mutable DskParam cell_;
};

class KOS_EXPORT DskObject : public KomObj {
public:
    // The null proxy (all zero).
    DskObject() noexcept;
    explicit DskObject(const DskObjectId* oid) noexcept;
    explicit DskObject(const DskObjectId& oid) noexcept;
    // The key with edition 0.
    explicit DskObject(const OidKey& key) noexcept;
    // Class identifier and instance number, the rest zero.
    explicit DskObject(const ShortDskObjectId& oid) noexcept;
    // A null proxy of a class: its identifier carries the class number in
    // persistent form (numbers above 0x3FFF as 0x8000 or-ed with the low 12
    // bits) and instance number 0; ready for createObject, or to address the
    // class's extent.
    explicit DskObject(uint16_t classNumber) noexcept;
    DskObject(const DskObject& other) noexcept;
    DskObject& operator=(const DskObject& other) noexcept;
    ~DskObject() override;

    // ---- identity ------------------------------------------------------------
    const DskObjectId& getOid() const { return oid_; }
    void getOid(DskObjectId& oid) const { oid = oid_; }
    void setOid(const DskObjectId& oid) { oid_ = oid; }
    // The class number (of the parent for a sub-object).
    uint16_t getClassNumber() const;
    // Class identifier 0 or instance number 0.
    bool isNull() const { return oid_.classId == 0 || oid_.instId == 0; }
    void makeOidNull();
    // The same object: the identifiers equal in all but the edition.
    bool isEqual(const DskObject& other) const;
    bool isEqual(const KomObj& other) const override;
    using KomObj::isEqual;
    uint32_t hash() const override;
    uint32_t hashNumber() const override;
    // True for a proxy of a stored object, false for an in-memory bootstrap
    // object.
    virtual bool isProxyObject() const;
    // The identifier (its parent's for a sub-object) is transient or shared
    // transient; shared transient; transient but not shared.
    bool isTransient() const;
    bool isSharedTransient() const;
    bool isNonSharedTransient() const;
    // Not null, and the object has a latest edition (it exists).
    bool isValid(uint32_t line = 0) const;
    void makeTransient();
    void makeSharedTransient();
    // Sets the class number, keeping the lifetime form.
    void setCls(uint16_t classNumber);
    // Exactly that class; numbers 1280 to 2047 (the system classes as user
    // schemas see them) are folded down by 1279 on both sides.
    bool isA(uint16_t classNumber) const;
    // The object's class is the class or a subclass of it.
    int isKindOf(uint16_t classNumber, bool& answer, uint32_t line = 0) const;
    // The object's class (a sub-object's: its parent's) into the class proxy.
    int getClass(DskClass& cls, uint32_t line = 0) const;
    int isSystemObject(bool& answer, uint32_t line = 0) const;
    int isSystemBasic(bool& answer, uint32_t line = 0) const;
    int setSystemBasic(bool value, uint32_t line = 0);

    // ---- creation, deletion, buffers -----------------------------------------
    // Creates an object of the proxy's class (transient after makeTransient);
    // the proxy then holds the new identifier.
    int createObject(uint32_t line = 0);
    int createTransientObject(uint32_t line = 0);
    int createSharedTransientObject(uint32_t line = 0);
    int deleteObject(uint32_t line = 0);
    int deleteObject(DskParam* parameters, DskParam* result, uint32_t line = 0);
    // A new object of the class number as a copy of this one; its identifier
    // goes into clone.
    int cloneObject(DskObject& clone, uint16_t classNumber, bool transient, bool copy,
                    uint32_t line = 0);
    // The edition of the object's buffer in the process's cache; the proxy's
    // identifier takes it too.
    int getBufferEdition(uint32_t& edition, uint32_t line = 0);
    // Drops the process's cached copy, so that the next read fetches it.
    int clearBuffer(uint32_t line = 0);
    // The first instance of the class the proxy's identifier names (instance
    // number 0 when there is none).
    int classFirstOid(DskObjectId& first, uint32_t line = 0) const;
    // Stores an in-memory object as a stored meta object; a proxy of a
    // stored object has nothing to store (0).
    virtual int storeOnDisk();

    // ---- property reads ----------------------------------------------------------
    // A reference: the proxy takes the identifier (null when the reference is
    // empty).
    int getProperty(const PropertyRef& property, DskObject& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, DskObjectId& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, ShortDskObjectId& value, uint32_t line = 0) const;
    // Integers; a null value reads as 0, an answer of another kind gives 1000.
    int getProperty(const PropertyRef& property, int32_t& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, uint32_t& value, uint32_t line = 0) const;
    int getUInt16Property(const PropertyRef& property, uint16_t& value, uint32_t line = 0) const;
    // A Byte (0 to 255).
    int getProperty(const PropertyRef& property, uint8_t& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, bool& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, char& value, uint32_t line = 0) const;
    int getCharProperty(const PropertyRef& property, char& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, double& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, DskDecimal& value, uint32_t line = 0) const;
    int getProperty(const PropertyRef& property, DskTimeStamp& value, uint32_t line = 0) const;
    int getDateProperty(const PropertyRef& property, DskDate& value, uint32_t line = 0) const;
    int getTimeProperty(const PropertyRef& property, DskTime& value, uint32_t line = 0) const;
    // Any value: the cell's format says what is wanted.
    int getProperty(const PropertyRef& property, DskParam& value, uint32_t line = 0) const;
    // A String into a buffer of size bytes, with its nul.
    int getProperty(const PropertyRef& property, char* buffer, uint32_t size,
                    uint32_t line = 0) const;
    int getCharProperty(const PropertyRef& property, char* buffer, uint32_t size,
                        uint32_t line = 0) const;
    // A String or a Binary of any length.
    int getKelpStringProperty(const PropertyRef& property, KelpTextString& value,
                              uint32_t line = 0) const;
    int getKelpBinaryProperty(const PropertyRef& property, KelpBinaryString& value,
                              uint32_t line = 0) const;
    // A Binary into a buffer: length in, the buffer's size; out, the bytes
    // read.
    int getBinaryProperty(const PropertyRef& property, void* buffer, uint32_t& length,
                          uint32_t line = 0) const;
    // Appends a new typed proxy (made by the proxy factory) for every member
    // of a collection property, in the collection's order; the members come
    // from the object manager in batches. An empty reference appends
    // nothing. On a failure the members added so far stay.
    int valuesFromProperty(const PropertyRef& property, KomColl& values, uint32_t line = 0) const;

    // ---- property writes --------------------------------------------------------
    int setProperty(const PropertyRef& property, const char* value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, bool value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, char value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, uint8_t value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, int32_t value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, uint32_t value, uint32_t line = 0);
    int setUInt16Property(const PropertyRef& property, uint16_t value, uint32_t line = 0);
    // A Real, sent as a double (the object manager stores a single-precision
    // property as such).
    int setProperty(const PropertyRef& property, double value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, const DskDecimal& value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, const DskTimeStamp& value, uint32_t line = 0);
    int setDateProperty(const PropertyRef& property, DskDate value, uint32_t line = 0);
    int setTimeProperty(const PropertyRef& property, DskTime value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, const DskObjectId& value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, const ShortDskObjectId& value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, const DskObject& value, uint32_t line = 0);
    int setProperty(const PropertyRef& property, DskParam& value, uint32_t line = 0);
    int setKelpStringProperty(const PropertyRef& property, const KelpTextString& value,
                              uint32_t line = 0);
    int setKelpBinaryProperty(const PropertyRef& property, const KelpBinaryString& value,
                              uint32_t line = 0);
    // length 0 stores an empty Binary (bytes may then be null).
    int setBinaryProperty(const PropertyRef& property, const void* bytes, uint32_t length,
                          uint32_t line = 0);

    // ---- properties of a given object buffer ------------------------------------
    // Read and write in the buffer directly, without fetching the object.
    static int getProperty(const DskBuffer* buffer, const PropertyRef& property, bool& value,
                           uint32_t line = 0);
    static int getProperty(const DskBuffer* buffer, const PropertyRef& property, char& value,
                           uint32_t line = 0);
    static int getProperty(const DskBuffer* buffer, const PropertyRef& property, uint8_t& value,
                           uint32_t line = 0);
    static int getProperty(const DskBuffer* buffer, const PropertyRef& property, int32_t& value,
                           uint32_t line = 0);
    static int getProperty(const DskBuffer* buffer, const PropertyRef& property, DskObject& value,
                           uint32_t line = 0);
    static int getProperty(const DskBuffer* buffer, const PropertyRef& property, char* text,
                           uint32_t size, uint32_t line = 0);
    static int getKelpStringProperty(const DskBuffer* buffer, const PropertyRef& property,
                                     KelpTextString& value, uint32_t line = 0);
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, bool value,
                           uint32_t line = 0);
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, char value,
                           uint32_t line = 0);
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, uint8_t value,
                           uint32_t line = 0);
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, int32_t value,
                           uint32_t line = 0);
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, const DskObject& value,
                           uint32_t line = 0);
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, const char* value,
                           uint32_t line = 0);
    // A text of the given length (no nul needed), sent as a character block.
    static int setProperty(DskBuffer* buffer, const PropertyRef& property, const char* text,
                           uint32_t length, uint32_t line);

    // ---- messages ----------------------------------------------------------------
    // parameters: a cell, a parameter list or none; result: a cell (its
    // format may change) or none.
    int sendMsg(const char* name, DskParam* parameters, DskParam* result, uint32_t line = 0) const;
    // No parameters, no result cell.
    int sendMsg(const char* name, uint32_t line = 0) const;
    // One parameter, no result cell.
    int sendMsg(const char* name, int32_t parameter, uint32_t line) const;
    int sendMsg(const char* name, bool parameter, uint32_t line) const;
    int sendMsg(const char* name, const char* parameter, uint32_t line) const;
    int sendMsg(const char* name, const DskObject& parameter, uint32_t line) const;
    // By method reference (format 46).
    int sendMsg(const KomClassFeatureLevel& method, DskParam* parameters, DskParam* result,
                uint32_t line = 0) const;
    int sendMsg(const KomClassFeatureLevel& method, const DskObject& parameter,
                uint32_t line) const;
    // The argument's identifier as one object parameter, no result cell.
    int sendUpdMsg(const char* name, const DskObject* argument, uint32_t line = 0) const;
    // A database message (group, request number) addressed by the proxy's
    // identifier.
    int sendDbMsg(uint32_t group, uint32_t number, DskParam* parameters, DskParam* result,
                  uint32_t line = 0) const;

    // ---- locks ---------------------------------------------------------------------
    // lockType 1 shared, 2 reserve, 3 exclusive; duration 0 transaction, 1
    // until unlocked; no time-out; a conflict raises a lock exception.
    int lockObject(uint8_t lockType, uint8_t duration = 0, uint32_t line = 0) const;
    int unlockObject(uint32_t line = 0) const;
    // The calling process holds a lock of at least that type; any lock.
    bool isLockedByMeWith(uint8_t lockType, uint32_t line = 0) const;
    bool isLockedByMe(uint32_t line = 0) const;

    // ---- versions ----------------------------------------------------------------
    // Answers are written only on success.
    virtual int isVersioned(bool* answer, uint32_t line = 0) const;
    virtual int isLatestVersion(bool* answer, uint32_t line = 0) const;
    // The object's version number (0: not versioned).
    virtual int getVersion(uint32_t& version, uint32_t line = 0) const;
    // The main-line version one higher, or one lower; null when there is none.
    virtual int getNextVersionObject(DskObject& next, uint32_t line = 0) const;
    virtual int getPriorVersionObject(DskObject& prior, uint32_t line = 0) const;
    virtual int getBranchLastObject(DskObject& last, uint16_t branch, uint32_t line = 0) const;
    // Adds a new proxy for every object of the branch, in order.
    virtual int getBranchObjects(KomColl& objects, uint16_t branch, uint32_t line = 0) const;
    virtual int createVersion(DskObject& newVersion, uint32_t line = 0) const;
    // Links the two objects as versions of one another (this the prior).
    virtual int makeVersionOf(const DskObject& later, uint32_t line = 0) const;
    // Replaces the identifier by that of the object's latest version when
    // this is not it.
    virtual int makeLatestVersionIfAny(uint32_t line = 0);

protected:
    DskObjectId oid_{};

private:
    int readProperty(const PropertyRef& property, DskParam& result, uint32_t line) const;
    template <class T>
    int readFixed(const PropertyRef& property, PFormat format, T& value, uint32_t line) const;
    int writeProperty(const PropertyRef& property, DskParam& value, uint32_t line);
    int sendOne(const char* name, DskParam& parameter, uint32_t line) const;
    int versionNumber(uint32_t& version, uint32_t line) const;
    int askBoolean(const char* message, bool& answer, uint32_t line) const;
};

// Replaces the proxy's identifier by its latest version's when there is one.
KOS_EXPORT int makeLatestVersionIfAny(DskObject& proxy);
