// Test helper: a real database in a fresh temporary directory that writes a
// known history into two journals through the database agent, and a reader
// that walks it back through a KJISession.
//
// The history (one user "tester", a second user "second" renamed):
//   T1  create object A (class 2100), object B (2300), object S (500), the
//       blob of A (40,000 bytes: a head and two segments), a collection
//       block and a collection header owned by A (collection class 2200)
//   T2  update the blob (edition 2) and A (edition 2)
//   T3  a caused event on A with the user data "hello"
//       the second user signs on, is renamed to "renamed", signs off
//   T4  update the blob (edition 3), switch to the second journal, update
//       the blob (edition 4) and the collection block (edition 2)
//   T5  update the blob (edition 5), delete B
//   T6  update A (edition 3), aborted: a compensation record restores it
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_agent.h"
#include "dsk_buffer.h"
#include "journal/auditor.h"
#include "kji_session.h"
#include "tests/support/open_database_support.h"

namespace history {

using namespace zev;

constexpr uint16_t DataFile = 11;
constexpr ClassID ClsA = 2100;
constexpr ClassID ClsB = 2300;
constexpr ClassID ClsSys = 500;
constexpr ClassID CollCls = 2200;
constexpr uint32_t ObjectLength = 100;
constexpr uint32_t BlobLength = 40000;
constexpr uint32_t BlockLength = 300;
constexpr uint32_t EventType = 7;
constexpr const char* EventData = "hello";

inline DskObjectId objectOid(ClassID cls, uint32_t edition) {
    return DskObjectId{cls, 1, 0, 0, 0, edition};
}
inline DskObjectId blobOid(uint32_t edition) { return DskObjectId{0, 1, ClsA, 1, 1, edition}; }
inline DskObjectId blockOid(uint32_t edition) {
    return DskObjectId{CollCls, 1, ClsA, 0, 0, edition};
}
inline DskObjectId headerOid(uint32_t edition) {
    return DskObjectId{CollCls, 1, ClsA, 1, 2, edition};
}

using Bytes = std::vector<uint8_t>;

// The data of each edition: edition 2 of A changes bytes 10 to 12 and 60
// to 61, edition 3 byte 90; each blob edition changes a few bytes in every 5,000; edition 2 of
// the block changes bytes 5 to 8.
inline Bytes objectData(ClassID cls, uint32_t edition) {
    Bytes data(ObjectLength);
    for (uint32_t i = 0; i < ObjectLength; ++i)
        data[i] = uint8_t(cls + i * 7);
    if (edition >= 2) {
        for (uint32_t i : {10u, 11u, 12u, 60u, 61u})
            data[i] = uint8_t(data[i] ^ 0xA5);
    }
    if (edition >= 3) data[90] = uint8_t(data[90] + 1);
    return data;
}
inline Bytes blobData(uint32_t edition) {
    Bytes data(BlobLength);
    for (uint32_t i = 0; i < BlobLength; ++i)
        data[i] = uint8_t(i * 13 + i / 251);
    for (uint32_t e = 2; e <= edition; ++e)
        for (uint32_t at = e * 11; at < BlobLength; at += 5000)
            data[at] = uint8_t(data[at] + 0x40 + e);
    return data;
}
inline Bytes blockData(uint32_t edition) {
    Bytes data(BlockLength);
    for (uint32_t i = 0; i < BlockLength; ++i)
        data[i] = uint8_t(i * 3 + 1);
    if (edition >= 2)
        for (uint32_t i = 5; i <= 8; ++i)
            data[i] = uint8_t(~data[i]);
    return data;
}

// An object buffer: the 43-byte header and the data.
class Buffer {
public:
    Buffer(const DskObjectId& oid, const Bytes& data)
        : _bytes(DskBuffer::HeaderSize + data.size() + 16, 0) {
        b()->file = DataFile;
        b()->oid = oid;
        b()->length = uint32_t(14 + data.size());
        std::copy(data.begin(), data.end(), b()->data());
    }
    DskBuffer* b() { return reinterpret_cast<DskBuffer*>(_bytes.data()); }

private:
    Bytes _bytes;
};

struct History {
    opentest::DatabaseDir dir;
    std::string journals = dir.journals + "current/";
    uint32_t firstJournal = 0;
    uint32_t secondJournal = 0;
    uint32_t testerSlot = 0;
    uint32_t secondSlot = 0;

    void write() {
        opentest::createDatabase(dir);
        DbAgentInterface* agent = DbAgentInterface::getPersistentDbAgentInterface();
        ASSERT_NE(agent, nullptr);
        // A primary journals caused events.
        ASSERT_EQ(agent->initialize("test", dir.path.c_str(), DbOpenPrimary), 0);
        Database* db = static_cast<DbAgent*>(agent)->getDatabase();
        DskHandle handle;
        ASSERT_EQ(agent->userSignOn(handle, "tester", DbModeShared, DbUsageUpdate, false), 0);
        testerSlot = handle.slot;
        ASSERT_EQ(db->getControlFile()->assignControlRecord(DataFile, "", "data11", ControlFlagNew),
                  0);
        int32_t time = 0;
        ASSERT_EQ(agent->openFile(handle, DataFile, "data11", "", 0, time), 0);
        firstJournal = db->getAuditor()->getCurrentJournalNumber();

        auto begin = [&] {
            uint64_t id = 0;
            ASSERT_EQ(agent->beginTransaction(handle, false, id), 0);
        };
        auto commit = [&] {
            ASSERT_EQ(agent->commitTransaction(handle), 0);
            ASSERT_EQ(agent->endTransaction(handle), 0);
        };
        auto create = [&](const DskObjectId& oid, const Bytes& data) {
            Buffer buffer(oid, data);
            ASSERT_EQ(agent->createObject(handle, buffer.b()), 0);
        };
        auto update = [&](const DskObjectId& oid, const Bytes& data) {
            Buffer buffer(oid, data);
            ASSERT_EQ(agent->updateObject(handle, buffer.b()), 0);
        };

        begin(); // T1
        create(objectOid(ClsA, 1), objectData(ClsA, 1));
        create(objectOid(ClsB, 1), objectData(ClsB, 1));
        create(objectOid(ClsSys, 1), objectData(ClsSys, 1));
        create(blobOid(1), blobData(1));
        create(blockOid(1), blockData(1));
        create(headerOid(1), blockData(1));
        commit();
        begin(); // T2
        update(blobOid(2), blobData(2));
        update(objectOid(ClsA, 2), objectData(ClsA, 2));
        commit();
        begin(); // T3
        ASSERT_EQ(agent->sdsCauseEvent(handle, objectOid(ClsA, 2), EventType, 0, EventData, 5), 0);
        commit();
        DskHandle second;
        ASSERT_EQ(agent->userSignOn(second, "second", DbModeShared, DbUsageUpdate, false), 0);
        secondSlot = second.slot;
        ASSERT_EQ(agent->changeUserId(handle, second, "renamed"), 0);
        ASSERT_EQ(agent->userSignOff(second), 0);
        begin(); // T4, across the switch
        update(blobOid(3), blobData(3));
        ASSERT_EQ(static_cast<DbAgent*>(agent)->closeCurrentJournal(), 0);
        secondJournal = db->getAuditor()->getCurrentJournalNumber();
        update(blobOid(4), blobData(4));
        update(blockOid(2), blockData(2));
        commit();
        begin(); // T5
        update(blobOid(5), blobData(5));
        {
            Buffer gone(objectOid(ClsB, 1), objectData(ClsB, 1));
            ASSERT_EQ(agent->deleteObject(handle, gone.b()), 0);
        }
        commit();
        begin(); // T6
        update(objectOid(ClsA, 3), objectData(ClsA, 3));
        ASSERT_EQ(agent->abortTransaction(handle), 0);
        ASSERT_EQ(agent->userSignOff(handle), 0);
        ASSERT_EQ(agent->finalize(), 0);
        DbAgentInterface::destroy(agent);
        ASSERT_EQ(secondJournal, firstJournal + 1);
    }
};

// One record as nextRecord returned it.
struct Read {
    int type = 0;
    int operation = 0;
    uint32_t offset = 0;
    uint64_t time = 0;
    uint64_t serial = 0;
    uint64_t tranId = 0;
    DskObjectId object{};
    uint32_t journal = 0;
};

// The session's next record into r.
inline int nextRecord(KJISession& session, Read& r) {
    return session.nextRecord(r.type, r.operation, r.offset, r.time, r.serial, r.tranId,
                              r.object);
}

// Reads on with the session until 3060.
inline std::vector<Read> readToEnd(KJISession& session) {
    std::vector<Read> out;
    uint32_t journal = 0;
    session.getJournalNumber(journal);
    for (;;) {
        Read r;
        int rc = nextRecord(session, r);
        if (rc == KJISession::EndOfJournal) break;
        EXPECT_EQ(rc, 0);
        if (rc != 0) break;
        r.journal = journal;
        out.push_back(r);
    }
    return out;
}

// Opens journal `first` of the history and reads both journals.
inline std::vector<Read> readBoth(KJISession& session, const History& h) {
    uint32_t position = 0;
    uint64_t time = 0;
    EXPECT_EQ(session.openJournal(KelpTextString(h.journals.c_str()), h.firstJournal, position,
                                  time),
              0);
    std::vector<Read> out = readToEnd(session);
    EXPECT_EQ(session.openNextJournal(time), 0);
    std::vector<Read> more = readToEnd(session);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

} // namespace history
