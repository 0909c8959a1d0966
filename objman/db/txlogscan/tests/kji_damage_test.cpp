// KJISession over journals built record by record (journal_test_image.h)
// whose record bodies contradict themselves: every length a body announces
// is checked against the record (3098), never trusted, and a walk goes on
// past a record it could not describe.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/db_names.h"
#include "files/db_record.h"
#include "journal/delta_image.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kji_session.h"
#include "tests/support/journal_test_image.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using journaltest::Bytes;
using journaltest::JournalImage;

constexpr uint16_t DataFile = 11;

// A stored object record image with dataLength data bytes.
Bytes objectImage(const DskObjectId& oid, uint32_t dataLength, uint8_t seed = 1) {
    const uint32_t length = recoff::ObjectData + dataLength + RecordTagSize;
    Bytes image(length, 0);
    setRecordTag(image.data(), uint8_t(DbRecordType::Object), length);
    le::putDskObjectId(image.data() + recoff::ObjectOid, oid);
    for (uint32_t i = 0; i < dataLength; ++i)
        image[recoff::ObjectData + i] = uint8_t(seed + i);
    setRecordChecksum(image.data());
    return image;
}

// A blob head record image holding `held` data bytes of a blob whose
// stored size says `size`, without segments.
Bytes blobHeadImage(const DskObjectId& oid, uint32_t held, uint32_t size) {
    const uint32_t length = recoff::BlobData + held + RecordTagSize;
    Bytes image(length, 0);
    setRecordTag(image.data(), uint8_t(DbRecordType::Blob), length);
    le::putU32(image.data() + recoff::BlobImageSize, size);
    le::putDskObjectId(image.data() + recoff::BlobOid, oid);
    for (uint32_t i = 0; i < held; ++i)
        image[recoff::BlobData + i] = uint8_t(i);
    setRecordChecksum(image.data());
    return image;
}

Bytes updateRecord(uint8_t type, uint8_t subtype, uint8_t kind, const Bytes& data1,
                   const Bytes& data2 = {}) {
    UpdateFields fields;
    fields.subtype = subtype;
    fields.kind = kind;
    fields.fileNumber = DataFile;
    fields.fileAddress = 4096;
    Bytes record(buildUpdateRecord(nullptr, type, fields, data1.data(), uint32_t(data1.size()),
                                   data2.data(), uint32_t(data2.size())));
    buildUpdateRecord(record.data(), type, fields, data1.data(), uint32_t(data1.size()),
                      data2.data(), uint32_t(data2.size()));
    return record;
}

// The data of a before-image delta record changing `before` into `after`
// (same length).
Bytes biDeltaData(const Bytes& before, const Bytes& after) {
    const uint32_t newLength = uint32_t(after.size()) - RecordOverhead;
    const uint32_t size = uint32_t(before.size()) + newLength + 24;
    Bytes data(DeltaPrefixLength + size, 0);
    DeltaHeader header;
    buildBiDelta(data.data() + DeltaPrefixLength, size, header, before.data(),
                 uint32_t(before.size()), nullptr, 0, after.data() + RecordTagSize, newLength);
    header.encode(data.data());
    std::memcpy(data.data() + DeltaPrefixOidOffset, before.data() + recoff::ObjectOid,
                DskObjectIdLength);
    data.resize(DeltaPrefixLength + header.length);
    return data;
}

Bytes controlRecord(uint8_t subtype) {
    Bytes record(ControlRecordLength);
    buildControlRecord(record.data(), subtype, 3);
    return record;
}

class DamageTest : public ::testing::Test {
protected:
    // Writes the journal and opens a session on it, every record passing.
    void open(JournalImage& journal) {
        journal.finish();
        char name[JournalFileNameSize];
        journal.write(dir.file(formatJournalFileName(journaltest::JournalNumber, name, false)));
        uint32_t position = 0;
        uint64_t time = 0;
        session = std::make_unique<KJISession>();
        session->setJournalAccessMode(4);
        ASSERT_EQ(session->openJournal(KelpTextString(dir.path().c_str()),
                                      journaltest::JournalNumber, position, time),
                  0);
    }
    int next() {
        return session->nextRecord(type, operation, offset, time, serial, tranId, object);
    }

    kelptest::TempDir dir;
    std::unique_ptr<KJISession> session = std::make_unique<KJISession>();
    int type = 0, operation = 0;
    uint32_t offset = 0;
    uint64_t time = 0, serial = 0, tranId = 0;
    DskObjectId object{};
};

const DskObjectId ObjectId{2100, 1, 0, 0, 0, 1};

TEST_F(DamageTest, ARecordWhoseBodyContradictsItselfIs3098AndTheWalkGoesOn) {
    const Bytes before = objectImage(ObjectId, 60, 1);
    Bytes after = objectImage(DskObjectId{2100, 1, 0, 0, 0, 2}, 60, 9);
    const Bytes good = biDeltaData(before, after);

    struct Case {
        const char* name;
        Bytes record;
    };
    std::vector<Case> cases;
    {
        Bytes data = good; // the delta's length beyond the record
        le::putU32(data.data(), uint32_t(data.size()));
        cases.push_back({"delta length", updateRecord(LOG_UPDATE, UPD_BI_DELTA, 1, data)});
    }
    {
        Bytes data = good; // the stored before image longer than the delta
        le::putU32(data.data() + 8, uint32_t(data.size()));
        cases.push_back({"before-image length", updateRecord(LOG_UPDATE, UPD_BI_DELTA, 1, data)});
    }
    {
        Bytes data(DeltaPrefixLength - 1, 0);
        cases.push_back({"shorter than its prefix",
                         updateRecord(LOG_UPDATE, UPD_DELTA, 2, data)});
    }
    {
        Bytes image = before; // an image whose tag claims more than is there
        le::putU32(image.data() + 1, uint32_t(image.size()) + 8);
        cases.push_back({"image tag", updateRecord(LOG_UPDATE, UPD_AFTER, 1, image)});
    }
    {
        Bytes image(30, 0); // an object image too short for its identifier
        setRecordTag(image.data(), uint8_t(DbRecordType::Object), 30);
        cases.push_back({"identifier outside the image",
                         updateRecord(LOG_UPDATE, UPD_CREATE, 1, Bytes{0}, image)});
    }
    {
        Bytes key(OidKeyLength - 1, 0);
        cases.push_back({"delete shorter than its key",
                         updateRecord(LOG_COMPENSATION, UPD_DELETE, 1, key)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalImage journal;
        journal.append(controlRecord(CTL_TRAN_BEGIN));
        const uint32_t at = journal.append(c.record).offset;
        const uint32_t after = journal.append(controlRecord(CTL_TRAN_COMMIT)).offset;
        open(journal);
        ASSERT_EQ(next(), 0);
        EXPECT_EQ(next(), KJISession::Corrupt);
        EXPECT_EQ(offset, at);
        ASSERT_EQ(next(), 0);
        EXPECT_EQ(offset, after);
        EXPECT_EQ(next(), KJISession::EndOfJournal);
        char name[JournalFileNameSize];
        std::remove(dir.file(formatJournalFileName(journaltest::JournalNumber, name, false)).c_str());
    }
}

TEST_F(DamageTest, DeltaEntriesAreCheckedWhenTheImagesAreMade) {
    const Bytes before = objectImage(ObjectId, 60, 1);
    const Bytes after = objectImage(DskObjectId{2100, 1, 0, 0, 0, 2}, 60, 9);
    Bytes data = biDeltaData(before, after);
    // The first entry (after the stored before image) claims more bytes
    // than the delta holds.
    const uint32_t entry = DeltaPrefixLength + uint32_t(before.size());
    le::putU32(data.data() + entry + 4, 0x7FFFFFFF);
    JournalImage journal;
    journal.append(updateRecord(LOG_UPDATE, UPD_BI_DELTA, 1, data));
    journal.append(updateRecord(LOG_UPDATE, UPD_BI_DELTA, 1, biDeltaData(before, after)));
    open(journal);

    ASSERT_EQ(next(), 0);
    EXPECT_EQ(operation, 1);
    ASSERT_EQ(session->getBeforeImage(), 0); // stored whole
    EXPECT_EQ(session->beforeImage().length, before.size());
    EXPECT_EQ(session->getAfterImage(), KJISession::Corrupt);
    EXPECT_EQ(session->afterImage().data, nullptr);
    EXPECT_EQ(session->getDeltaImage(), KJISession::Corrupt);
    EXPECT_EQ(session->deltaImage().data, nullptr);

    // The sound delta beside it.
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(session->getAfterImage(), 0);
    EXPECT_EQ(Bytes(session->afterImage().data, session->afterImage().data + after.size()), after);
    EXPECT_EQ(session->afterImage().edition, 2u);
}

TEST_F(DamageTest, UserDataLengthsAreCheckedAgainstTheRecord) {
    JournalImage journal;
    {
        // A caused event whose data length runs past the record.
        Bytes record(buildCauseEventRecord(nullptr, ObjectId, 7, "abc", 3));
        buildCauseEventRecord(record.data(), ObjectId, 7, "abc", 3);
        le::putU32(record.data() + CauseEventOffset::DataLength, 5);
        journal.append(record);
    }
    {
        // A sign-on record cut short before its name field ends.
        Bytes record(UserSignRecordLength);
        buildUserSignRecord(record.data(), true, 4, "someone");
        record.resize(80);
        AuditRecord::at(record.data())->setLength(80);
        journal.append(record);
    }
    {
        // A change of user cut short.
        Bytes record(ChangeUserRecordLength);
        buildChangeUserRecord(record.data(), 4, "new", 2, "old");
        record.resize(110);
        AuditRecord::at(record.data())->setLength(110);
        journal.append(record);
    }
    {
        // A sound caused event whose data holds a NUL and bytes above 127.
        const char data[4] = {'a', 0, char(0xE9), 'z'};
        Bytes record(buildCauseEventRecord(nullptr, ObjectId, 9, data, 4));
        buildCauseEventRecord(record.data(), ObjectId, 9, data, 4);
        journal.append(record);
    }
    open(journal);
    KelpTextString text, other;
    uint32_t number = 0, otherNumber = 0;
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(session->getUserData(text, number), KJISession::Corrupt);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(session->getUserData(text, number), KJISession::Corrupt);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(session->getChangeUserData(text, number, other, otherNumber), KJISession::Corrupt);
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(session->getUserData(text, number), 0);
    EXPECT_EQ(number, 9u);
    ASSERT_EQ(text.length(), 4u);
    EXPECT_EQ(std::string(text.c_string(), 4), std::string("a\0\xE9z", 4));
}

TEST_F(DamageTest, BlobHeadsAreCheckedAgainstTheirRecords) {
    const DskObjectId blob{0, 1, 2100, 1, 1, 1};
    JournalImage journal;
    // A head that says 1,000 data bytes but holds 100 and has no segment.
    journal.append(updateRecord(LOG_UPDATE, UPD_CREATE, 2, Bytes{0}, blobHeadImage(blob, 100, 1016)));
    // A head too short for the blob head's fields.
    Bytes tiny(recoff::BlobData + 2, 0);
    setRecordTag(tiny.data(), uint8_t(DbRecordType::Blob), uint32_t(tiny.size()));
    le::putDskObjectId(tiny.data() + recoff::BlobOid, blob);
    journal.append(updateRecord(LOG_UPDATE, UPD_CREATE, 2, Bytes{0}, tiny));
    // A sound head of 50 bytes.
    journal.append(updateRecord(LOG_UPDATE, UPD_CREATE, 2, Bytes{0}, blobHeadImage(blob, 50, 66)));
    open(journal);

    auto full = [&](Bytes& after, int& complete) {
        DskParam list{}, cells[4]{}, result{};
        list.header.format = DSKPARAMLIST;
        list.body.parameterList.entries = 4;
        for (int i = 0; i < 4; ++i) {
            DskParam* p = &cells[i];
            std::memcpy(reinterpret_cast<char*>(&list.body) + offsetof(DskParamList, param) +
                            i * sizeof p,
                        &p, sizeof p);
        }
        unsigned char room[2][1100];
        for (int i = 0; i < 2; ++i) {
            cells[i].header.format = DSKBINARYBLOCKPOINTER;
            cells[i].body.binaryBlockPtr = BinaryBlockPtr{room[i], 0, 0, sizeof room[i]};
        }
        int rc = session->getFullBlob(&list, &result);
        const BinaryBlockPtr block = cells[1].body.binaryBlockPtr;
        after.assign(block.bytePtr, block.bytePtr + block.length);
        complete = result.body.boolean;
        return rc;
    };
    Bytes after;
    int complete = -1;
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(operation, 2);
    ASSERT_EQ(full(after, complete), 0);
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(after.size(), 100u);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(full(after, complete), KJISession::Corrupt);
    ASSERT_EQ(next(), 0);
    ASSERT_EQ(full(after, complete), 0);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(after.size(), 50u);
    EXPECT_EQ(after[49], 49);
}

TEST_F(DamageTest, ACompensatedCreateCarriesNoImage) {
    const Bytes key(OidKeyLength, 0);
    JournalImage journal;
    journal.append(updateRecord(LOG_COMPENSATION, UPD_DELETE, 1, key));
    open(journal);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(type, LOG_COMPENSATION);
    EXPECT_EQ(operation, 1);
    EXPECT_EQ(session->getBeforeImage(), KJISession::NoSuchData);
    EXPECT_EQ(session->getAfterImage(), KJISession::NoSuchData);
    EXPECT_EQ(session->getDeltaImage(), KJISession::NoSuchData);
}

TEST_F(DamageTest, ATornEndReadsAsTheEndAndTheWalkResumesWhenTheJournalGrows) {
    JournalImage journal;
    journal.append(controlRecord(CTL_TRAN_BEGIN));
    const uint32_t second = journal.append(controlRecord(CTL_TRAN_COMMIT)).offset;
    journal.finish();
    JournalImage torn = journal;
    // The second record half written, zeros after it.
    torn.bytes.resize(second + 40);
    torn.bytes.resize(second + 4096, 0);
    const std::string path = dir.file("db0000000042.log");
    torn.write(path);
    uint32_t position = 0;
    uint64_t t = 0;
    ASSERT_EQ(session->openJournal(KelpTextString(dir.path().c_str()), 42, position, t), 0);
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(next(), KJISession::EndOfJournal);
    EXPECT_EQ(offset, second);
    journal.write(path); // the writer finishes the record
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(offset, second);
    EXPECT_EQ(next(), KJISession::EndOfJournal);
}

} // namespace
