// The object image's operations and the class identifier forms the caches
// rely on: state changes, the overflow-write decision, the shared-transient
// form, the edition order.
#include <gtest/gtest.h>

#include "dsk_buffer.h"

namespace {

DskBuffer imageOf(const DskObjectId& oid, uint8_t state, uint32_t edition, bool replica = false,
                  bool written = false) {
    DskBuffer image;
    image.initialise(oid, 20);
    image.flag = state;
    image.oid.edition = edition;
    if (replica) image.repInfo |= DskBuffer::ReplicaBit;
    if (written) image.cacheBits |= DskBuffer::WrittenBit;
    return image;
}

constexpr DskObjectId Persistent{2100, 7, 0, 0, 0, 3};

TEST(BufferImage, ConstructionClearsEverythingButIdentifierAndLength) {
    DskBuffer image;
    std::memset(&image, 0xAB, sizeof image);
    image.initialise(Persistent, 14);
    EXPECT_EQ(+image.file, 0);
    EXPECT_EQ(+image.cacheBits, 0);
    EXPECT_TRUE(image.isEmpty());
    EXPECT_EQ(+image.length, 14u);
    EXPECT_EQ(+image.oid.edition, 0u);
    EXPECT_TRUE(oidsEqual(image.oid, Persistent));
    EXPECT_EQ(+image.repInfo, 0);
    EXPECT_FALSE(image.isVersioned());
    EXPECT_EQ(+image.imageSize(), DskBuffer::HeaderSize); // no data bytes
}

TEST(BufferImage, StateChangesAndEditions) {
    DskBuffer image = imageOf(Persistent, DskBuffer::IN_USE, 0xFFFFFFFF);
    image.markUpdated();
    EXPECT_EQ(+image.oid.edition, 2u); // never 0 or 1 after a wrap
    EXPECT_TRUE(image.isUpdated());
    image.oid.edition = 41;
    image.markUpdated();
    EXPECT_EQ(+image.oid.edition, 42u);

    image.markCreated();
    EXPECT_TRUE(image.isCreated());
    EXPECT_EQ(+image.oid.edition, 1u);
    image.markRewritten();
    EXPECT_EQ(+image.flag, DskBuffer::REWRITTEN);
    EXPECT_EQ(+image.oid.edition, 1u);
    image.repInfo |= DskBuffer::ReplicaBit;
    image.markRewritten();
    EXPECT_EQ(+image.oid.edition, 2u);

    struct Case {
        uint32_t edition;
        bool replica;
        uint8_t state;
    };
    for (const Case& c : {Case{0, false, DskBuffer::DELETED}, Case{1, false, DskBuffer::CREATED},
                          Case{1, true, DskBuffer::IN_USE}, Case{9, false, DskBuffer::UPDATED}}) {
        DskBuffer i = imageOf(Persistent, DskBuffer::EMPTY, c.edition, c.replica);
        i.setStateFromEdition();
        EXPECT_EQ(+i.flag, c.state) << c.edition << " " << c.replica;
    }
    for (uint8_t state = DskBuffer::EMPTY; state <= DskBuffer::DELETED; ++state) {
        DskBuffer i = imageOf(Persistent, state, 5);
        i.resetStateAfterWrite();
        const bool current =
            state == DskBuffer::UPDATED || state == DskBuffer::CREATED || state == DskBuffer::REWRITTEN;
        EXPECT_EQ(+i.flag, current ? DskBuffer::IN_USE : DskBuffer::EMPTY) << int(state);
        EXPECT_EQ(imageOf(Persistent, state, 5).isModified(), state > DskBuffer::VALID_COPY);
    }
}

TEST(BufferImage, HasBeenWrittenNeedsAFilledImage) {
    EXPECT_FALSE(imageOf(Persistent, DskBuffer::EMPTY, 0, false, true).hasBeenWritten());
    EXPECT_TRUE(imageOf(Persistent, DskBuffer::IN_USE, 2, false, true).hasBeenWritten());
}

TEST(BufferImage, OverflowWriteDecision) {
    const DskObjectId transient{0x4123, 1, 0, 0, 0, 1};
    struct Case {
        const char* name;
        DskObjectId oid;
        uint8_t state;
        bool replica, written;
        bool plain, forced; // the answers without and with force
        uint8_t after;      // the state afterwards (both forms)
    };
    const Case cases[] = {
        {"created", Persistent, DskBuffer::CREATED, false, false, true, true, DskBuffer::CREATED},
        {"created, written", Persistent, DskBuffer::CREATED, false, true, false, false,
         DskBuffer::CREATED},
        {"rewritten", Persistent, DskBuffer::REWRITTEN, false, false, true, true, DskBuffer::CREATED},
        {"in use", Persistent, DskBuffer::IN_USE, false, false, true, true, DskBuffer::CREATED},
        {"in use, written", Persistent, DskBuffer::IN_USE, false, true, false, false,
         DskBuffer::IN_USE},
        {"updated", Persistent, DskBuffer::UPDATED, false, true, true, true, DskBuffer::UPDATED},
        {"deleted persistent", Persistent, DskBuffer::DELETED, false, false, false, true,
         DskBuffer::DELETED},
        {"deleted transient", transient, DskBuffer::DELETED, false, false, false, false,
         DskBuffer::DELETED},
        {"deleted transient, written", transient, DskBuffer::DELETED, false, true, true, true,
         DskBuffer::DELETED},
        {"deleted replica", transient, DskBuffer::DELETED, true, false, true, true,
         DskBuffer::DELETED},
        {"valid copy", Persistent, DskBuffer::VALID_COPY, false, false, false, false,
         DskBuffer::VALID_COPY},
        {"empty", Persistent, DskBuffer::EMPTY, false, false, false, false, DskBuffer::EMPTY},
    };
    for (const Case& c : cases) {
        DskBuffer plain = imageOf(c.oid, c.state, 1, c.replica, c.written);
        EXPECT_EQ(+plain.prepareOverflowWrite(), c.plain) << c.name;
        EXPECT_EQ(+plain.flag, c.after) << c.name;
        DskBuffer forced = imageOf(c.oid, c.state, 1, c.replica, c.written);
        EXPECT_EQ(+forced.prepareOverflowWrite(true), c.forced) << c.name;
    }
    // A current replica goes only when forced.
    DskBuffer replica = imageOf(Persistent, DskBuffer::IN_USE, 1, true);
    EXPECT_FALSE(replica.prepareOverflowWrite());
    EXPECT_FALSE(replica.prepareOverflowWrite(false));
    EXPECT_TRUE(replica.prepareOverflowWrite(true));
    EXPECT_TRUE(replica.isCreated());
}

TEST(BufferImage, SharedTransientFormAndKinds) {
    DskBuffer image = imageOf(DskObjectId{0x4123, 1, 0, 0, 0, 0}, DskBuffer::IN_USE, 1);
    image.repInfo = DskBuffer::TransientBit | DskBuffer::ReplicaBit;
    image.makeImageSharedTransient();
    EXPECT_EQ(+image.oid.classId, 0xC123);
    EXPECT_EQ(+image.repInfo, DskBuffer::ReplicaBit);
    DskBuffer sub = imageOf(DskObjectId{0, 1, 0x9123, 1, 2, 0}, DskBuffer::IN_USE, 1);
    sub.makeImageSharedTransient();
    EXPECT_EQ(+sub.oid.parClassId, 0xB123);
    DskBuffer persistent = imageOf(Persistent, DskBuffer::IN_USE, 1);
    persistent.repInfo = DskBuffer::TransientBit;
    persistent.makeImageSharedTransient();
    EXPECT_EQ(+persistent.oid.classId, Persistent.classId);
    EXPECT_EQ(+persistent.repInfo, 0);

    EXPECT_TRUE(sub.isSubobject());
    EXPECT_FALSE(sub.isPlainObject());
    DskBuffer block = imageOf(DskObjectId{88, 1, 2100, 0, 0, 0}, DskBuffer::IN_USE, 1);
    EXPECT_TRUE(block.isCollBlockImage());
    EXPECT_FALSE(block.isPlainObject());
    EXPECT_TRUE(persistent.isPlainObject());

    image.setVolatilityMode(2);
    EXPECT_EQ(image.volatilityMode(), 2u);
    EXPECT_EQ(image.repInfo & DskBuffer::VolatilityMask, 0x0800);
}

TEST(BufferImage, ClassIdentifierForms) {
    struct Case {
        ClassID id;
        uint16_t number;
        bool transient, shared;
    };
    for (const Case& c : {Case{0x0123, 0x0123, false, false}, Case{0x4123, 0x0123, true, false},
                          Case{0x8123, 0x4123, false, false}, Case{0x9123, 0x4123, true, false},
                          Case{0xA123, 0x0123, false, false}, Case{0xB123, 0x4123, true, true},
                          Case{0xC123, 0x0123, true, true}}) {
        EXPECT_EQ(classNumberOf(c.id), c.number) << std::hex << c.id;
        EXPECT_EQ(isTransientClassId(c.id), c.transient) << std::hex << c.id;
        EXPECT_EQ(isSharedTransientClassId(c.id), c.shared) << std::hex << c.id;
    }
    DskObjectId none{0, 5, 0, 0, 0, 0};
    makeOidTransient(none);
    EXPECT_EQ(+none.classId, 0);
    EXPECT_EQ(+none.parClassId, 0);
    DskObjectId transient{0x4123, 1, 0, 0, 0, 0};
    makeOidSharedTransient(transient);
    EXPECT_EQ(+transient.classId, 0xC123);
    DskObjectId high{0x9123, 1, 0, 0, 0, 0};
    makeOidSharedTransient(high);
    EXPECT_EQ(+high.classId, 0xB123);
    // A sub-object is a user object when its parent's class is.
    EXPECT_TRUE(isUserClassOid(DskObjectId{0, 1, 2100, 1, 1, 0}));
    EXPECT_FALSE(isUserClassOid(DskObjectId{2100, 1, 88, 0, 0, 0}));
}

TEST(BufferImage, EditionOrderToleratesOneWrap) {
    EXPECT_TRUE(isNewerEdition(1, 0xFFFFFFF0));
    EXPECT_FALSE(isNewerEdition(0xFFFFFFF0, 1));
    EXPECT_TRUE(isNewerEdition(5, 0));
    EXPECT_TRUE(isNewerEdition(0x90000000, 0)); // 0 is older than everything
    EXPECT_FALSE(isNewerEdition(0, 5));
    EXPECT_FALSE(isNewerEdition(7, 7));
    EXPECT_TRUE(isNewerEdition(6, 5));
    EXPECT_FALSE(isNewerEdition(0x80000005, 5)); // too far ahead: taken as a wrap
}

} // namespace
