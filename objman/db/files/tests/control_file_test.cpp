// The control file: the layout of a new file (header, slots, identity), the
// load and its refusals, update rights within one process and between
// processes (1049), control records and their fields, the header setters
// and the control information record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/control_file.h"
#include "files/db_file.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_file.h"
#include "kos_services.h"
#include "kos_uuid.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

using kelptest::processLogText;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct LogWatch {
    explicit LogWatch(std::string line) : line(std::move(line)), before(now()) {}
    size_t now() const { return countOf(processLogText(), line); }
    size_t added() const { return now() - before; }
    std::string line;
    size_t before;
};

using Bytes = std::vector<uint8_t>;
Bytes u16le(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes u64le(uint64_t v) {
    Bytes b = u32le(uint32_t(v)), h = u32le(uint32_t(v >> 32));
    b.insert(b.end(), h.begin(), h.end());
    return b;
}
Bytes lsnle(uint32_t n, uint32_t o) {
    Bytes b = u32le(n), h = u32le(o);
    b.insert(b.end(), h.begin(), h.end());
    return b;
}
Bytes text(const char* t, size_t size) {
    Bytes b(size, 0);
    std::memcpy(b.data(), t, std::strlen(t));
    return b;
}

class ControlFileTest : public ::testing::Test {
public:
    void SetUp() override { KOSFile::suppressDialogs(); }

    std::string controlPath() const { return dir.file("_control.dat"); }

    Bytes raw(uint64_t offset, size_t length) {
        std::ifstream in(controlPath(), std::ios::binary);
        in.seekg(std::streamoff(offset));
        Bytes bytes(length);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
        bytes.resize(size_t(in.gcount()));
        return bytes;
    }
    void patch(uint64_t offset, const Bytes& bytes) {
        std::fstream out(controlPath(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(offset));
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    uint64_t fileSize() { return kelptest::readFile(controlPath()).size(); }

protected:
    // A new control file (replacing the test's earlier one), created and
    // closed again.
    void createDatabase(const ControlOpenCloseInfo& info = {}) {
        std::remove(controlPath().c_str());
        ControlFile control(dir.path().c_str());
        ASSERT_EQ(control.createControlFile(info), 0);
        ASSERT_EQ(control.closeControlFile(), 0);
    }

    kelptest::TempDir dir;
};

TEST_F(ControlFileTest, NewFileHasTheHeaderSlotsAndIdentityOfTheLayout) {
    LogWatch warning("<<WARNING>> database identifier not found, generating new unique ID");
    ControlOpenCloseInfo info;
    info.mode = 2;
    info.usage = 1;
    info.highestTransaction = 0x1122334455ull;
    info.archivalRecovery = true;
    uint64_t before = kosGetSystemTimeAsFileTime();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.createControlFile(info), 0);
    uint64_t after = kosGetSystemTimeAsFileTime();
    EXPECT_EQ(warning.added(), 1u);
    EXPECT_EQ(control.getHighestSlot(), 50);
    EXPECT_EQ(fileSize(), 51u * 512);

    const std::pair<uint32_t, Bytes> header[] = {
        {0, u16le(0)},
        {2, u32le(1)}, // open
        {6, u16le(2)},
        {8, u16le(1)},
        {10, {2}},
        {11, text("06003", 6)},
        {17, u16le(0)},
        {35, u64le(0)},
        {59, u32le(6)},
        {63, u32le(0x6100D002)},
        {67, text("6.1.13.002", 10)},
        {77, u32le(2)},
        {81, u32le(1234)},
        {85, {1}},
        {86, {0, 0, 0, 0, 0, 0, 0}},
        {122, u16le(50)},
        {124, u64le(0x1122334455ull)},
        {132, u64le(0)},
        {140, lsnle(1, 0)},
        {148, lsnle(1, 0)},
        {156, lsnle(1, 128)},
        {164, lsnle(0, 0)},
        {300, Bytes(16, 0)},
    };
    for (const auto& [offset, expected] : header)
        EXPECT_EQ(raw(offset, expected.size()), expected) << "header offset " << offset;
    for (uint32_t offset : {19u, 27u}) {
        uint64_t time = le::getU64(raw(offset, 8).data());
        EXPECT_GE(time, before) << offset;
        EXPECT_LE(time, after) << offset;
    }
    EXPECT_EQ(raw(316, 512 - 316), Bytes(512 - 316, 0));

    for (uint16_t slot = 1; slot <= 50; ++slot) {
        if (slot == 9) continue;
        Bytes head = raw(uint64_t(slot) * 512, 3);
        EXPECT_EQ(head, (Bytes{uint8_t(slot), 0, 0xFF})) << "slot " << slot;
    }
    EXPECT_EQ(raw(9 * 512, 8), (Bytes{0, 0, 0, 0, 0x05, 0x61, 0, 0}));

    // The identity: a time-based UUID at file offset 1134.
    Bytes identifier = raw(1134, 16);
    uint8_t inMemory[16];
    control.getDatabaseIdentifier(inMemory);
    EXPECT_EQ(identifier, Bytes(inMemory, inMemory + 16));
    EXPECT_FALSE(kosUUIDisNil(inMemory));
    EXPECT_EQ(identifier[6] >> 4, 1);

    // Closing stores the close time and clears the open flag.
    ASSERT_EQ(control.writeHeaderAtOpenClose(false, info), 0);
    EXPECT_EQ(raw(2, 4), u32le(0));
    EXPECT_GE(le::getU64(raw(35, 8).data()), after);
}

TEST_F(ControlFileTest, LoadReadsHeaderAndIdentityAndTellsWhetherRecoveryIsNeeded) {
    struct Case {
        uint32_t openFlag;
        uint16_t usage;
        bool requiresRecovery;
    };
    const Case cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}, {1, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.openFlag << "/" << c.usage);
        ControlOpenCloseInfo info;
        info.highestTransaction = 4242;
        createDatabase(info);
        patch(2, u32le(c.openFlag));
        patch(8, u16le(c.usage));
        Bytes identifier = raw(1134, 16);
        Bytes onDiskHeader = raw(0, 316);

        ControlFile control(dir.path().c_str());
        uint64_t before = kosGetSystemTimeAsFileTime();
        ASSERT_EQ(control.loadControlFile(), 0);
        EXPECT_TRUE(control.isOpen());
        EXPECT_FALSE(control.hasUpdateMark());
        EXPECT_EQ(control.requiresRecovery(), c.requiresRecovery);
        EXPECT_EQ(control.getHighestTransactionNumber(), 4242u);
        uint8_t loaded[16];
        control.getDatabaseIdentifier(loaded);
        EXPECT_EQ(Bytes(loaded, loaded + 16), identifier);
        // The last open time is now in memory; the file is not written.
        EXPECT_GE(control.getHeader().u64(ControlHeader::OffLastOpenTime), before);
        EXPECT_EQ(raw(0, 316), onDiskHeader);
        EXPECT_EQ(control.loadControlFile(), 0); // already open
    }
}

TEST_F(ControlFileTest, LoadRefusesFilesItCannotUse) {
    struct Case {
        const char* what;
        std::function<void(ControlFileTest&)> damage;
        int expected;
        const char* logged;
    };
    const Case cases[] = {
        {"no control file", [](ControlFileTest& t) { std::remove(t.controlPath().c_str()); },
         3031, nullptr},
        {"other character set", [](ControlFileTest& t) { t.patch(10, {3}); }, 3103, nullptr},
        {"older format", [](ControlFileTest& t) { t.patch(11, text("06002", 6)); }, 3030,
         "has the older format 06002, which this engine does not convert"},
        {"unknown format", [](ControlFileTest& t) { t.patch(11, text("07000", 6)); }, 3030,
         nullptr},
        {"other byte order", [](ControlFileTest& t) { t.patch(81, u32le(4321)); }, 3104, nullptr},
        {"no byte order mark", [](ControlFileTest& t) { t.patch(81, u32le(0)); }, 0, nullptr},
        {"no identifier block",
         [](ControlFileTest& t) {
             std::string content = kelptest::readFile(t.controlPath());
             kelptest::writeFile(t.controlPath(), content.substr(0, 1100));
         },
         3041, nullptr},
        {"short header",
         [](ControlFileTest& t) {
             std::string content = kelptest::readFile(t.controlPath());
             kelptest::writeFile(t.controlPath(), content.substr(0, 200));
         },
         3041, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        createDatabase();
        c.damage(*this);
        LogWatch watch(c.logged ? c.logged : "@@nothing@@");
        ControlFile control(dir.path().c_str());
        EXPECT_EQ(control.loadControlFile(), c.expected);
        EXPECT_EQ(control.isOpen(), c.expected == 0);
        if (c.logged) {
            EXPECT_EQ(watch.added(), 1u);
        }
    }
}

TEST_F(ControlFileTest, UpdateRightsConflictWithinOneProcess) {
    createDatabase();
    ControlFile a(dir.path().c_str()), b(dir.path().c_str());
    ASSERT_EQ(a.loadControlFile(), 0);
    ASSERT_EQ(b.loadControlFile(), 0);
    // Neither may take update rights while the other has the file open.
    EXPECT_EQ(b.openForUpdate(), 1049);
    EXPECT_FALSE(b.hasUpdateMark());
    EXPECT_TRUE(b.isOpen()); // it keeps its read-only hold
    EXPECT_EQ(a.openForUpdate(), 1049);
    ASSERT_EQ(a.closeControlFile(), 0);
    ASSERT_EQ(b.openForUpdate(), 0);
    EXPECT_TRUE(b.hasUpdateMark());
    // While b holds the rights nobody else may even load.
    EXPECT_EQ(a.loadControlFile(), 1049);
    EXPECT_EQ(a.openForUpdate(), 1049);
    // An existing control file is never replaced by a new one.
    EXPECT_EQ(ControlFile(dir.path().c_str()).createControlFile({}), 3071);
    ASSERT_EQ(b.closeForUpdate(), 0);
    EXPECT_FALSE(b.hasUpdateMark());
    EXPECT_TRUE(b.isOpen());
    EXPECT_EQ(a.loadControlFile(), 0);
}

TEST_F(ControlFileTest, UpdateRightsConflictBetweenProcesses) {
    createDatabase();
    const std::string ini = "ini=" + kelptest::IniEnvironment::iniFile();
    struct Case {
        const char* childMode;
        int parentLoad;
    };
    for (const Case& c : {Case{"update", 1049}, Case{"load", 0}}) {
        SCOPED_TRACE(c.childMode);
        const std::string ready = dir.file(std::string("ready-") + c.childMode);
        kelptest::Child child = kelptest::Child::spawn(
            {kelptest::program("control_file_holder"), dir.path(), c.childMode, ready, ini});
        ASSERT_TRUE(kelptest::waitFor([&] { return kelptest::fileExists(ready); }));
        ASSERT_EQ(kelptest::readFile(ready), "0\n");

        ControlFile parent(dir.path().c_str());
        EXPECT_EQ(parent.loadControlFile(), c.parentLoad);
        EXPECT_EQ(parent.openForUpdate(), 1049);
        EXPECT_FALSE(parent.hasUpdateMark());

        child.kill();
        parent.closeControlFile();
        EXPECT_EQ(parent.openForUpdate(), 0);
        EXPECT_TRUE(parent.hasUpdateMark());
        EXPECT_EQ(parent.getHighestSlot(), 50); // the header was read with the rights
    }
    // A child asking for update rights while this process holds the file
    // gets 1049 as well.
    ControlFile holder(dir.path().c_str());
    ASSERT_EQ(holder.loadControlFile(), 0);
    const std::string ready = dir.file("ready-refused");
    kelptest::Child child = kelptest::Child::spawn(
        {kelptest::program("control_file_holder"), dir.path(), "update", ready, ini});
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 2);
    EXPECT_EQ(kelptest::readFile(ready), "1049\n");
}

TEST_F(ControlFileTest, ControlRecordsKeepTheirLayout) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    const std::string name30(30, 'n'), dir260(260, 'd');
    ASSERT_EQ(control.assignControlRecord(51, dir260.c_str(), name30.c_str(), 0xF0), 0);
    const std::pair<uint32_t, Bytes> layout[] = {
        {0, u16le(51)},   {2, {0xF0}},        {3, {0}},      {4, {0}},
        {5, {0}},         {17, text("A610", 8)}, {89, text(name30.c_str(), 31)},
        {120, text(dir260.c_str(), 261)},
    };
    for (const auto& [offset, expected] : layout)
        EXPECT_EQ(raw(51 * 512 + offset, expected.size()), expected) << "record offset " << offset;

    // Texts that do not fit are refused, never cut; the record stays.
    const std::string name31(31, 'n'), dir261(261, 'd');
    Bytes before = raw(51 * 512, 512);
    EXPECT_EQ(control.assignControlRecord(51, "", name31.c_str(), 0xFE), 3053);
    EXPECT_EQ(control.assignControlRecord(51, dir261.c_str(), "x", 0xFE), 3045);
    EXPECT_EQ(control.renameControlRecord(51, "", name31.c_str()), 3053);
    EXPECT_EQ(raw(51 * 512, 512), before);

    ControlRecord record;
    ASSERT_EQ(control.getControlRecord(51, record), 0);
    EXPECT_EQ(record.flag(), 0xF0);
    EXPECT_EQ(std::string(record.name()), name30);
    EXPECT_EQ(std::string(record.directory()), dir260);

    // A number beyond the highest slot extends the file first.
    ASSERT_EQ(control.assignControlRecord(60, "", "late.dat", 0xFE), 0);
    EXPECT_EQ(control.getHighestSlot(), 60);
    EXPECT_EQ(raw(122, 2), u16le(60));
    for (uint16_t slot = 52; slot < 60; ++slot)
        EXPECT_EQ(raw(uint64_t(slot) * 512, 3), (Bytes{uint8_t(slot), 0, 0xFF})) << slot;
    EXPECT_EQ(control.extendSlots(55), 0); // never lowers the highest slot
    EXPECT_EQ(control.getHighestSlot(), 60);

    // An opened file registers its header's times.
    DbFile file(nullptr, 52);
    ASSERT_EQ(file.open(dir.path().c_str(), "data52.dat", 0, 0x300), 0);
    ASSERT_EQ(file.create(65536, 16384, 95, true), 0);
    ASSERT_EQ(control.registerOpenedFile(file, 52, "", "data52.dat"), 0);
    ASSERT_EQ(control.getControlRecord(52, record), 0);
    EXPECT_EQ(record.flag(), ControlFlagAssigned);
    EXPECT_EQ(record.fileStatus(), FileStatusOpenUpdate);
    EXPECT_EQ(record.timestampCheck(), 0xEE);
    EXPECT_EQ(record.creationTime(), file.getCreationTime());
    EXPECT_EQ(record.updateTime(), file.getUpdateTime());
    EXPECT_EQ(std::string(record.name()), "data52.dat");
    Bytes times = u64le(file.getCreationTime());
    Bytes update = u64le(file.getUpdateTime());
    times.insert(times.end(), update.begin(), update.end());
    EXPECT_EQ(raw(52 * 512 + 25, 16), times);

    // The header's update time follows the file; the check byte is cleared.
    ASSERT_EQ(file.touchUpdateTime(), 0);
    ASSERT_EQ(control.clearTimestampCheck(52), 0);
    EXPECT_EQ(raw(52 * 512 + 4, 1)[0], 0);
    ASSERT_EQ(control.saveFileUpdateTime(file), 0);
    EXPECT_EQ(raw(52 * 512 + 4, 1)[0], 0xEE);
    EXPECT_EQ(le::getU64(raw(52 * 512 + 33, 8).data()), file.getUpdateTime());

    ASSERT_EQ(control.setStatusAndPosition(52, FileStatusReorged, 777, KomLSN(3, 456)), 0);
    EXPECT_EQ(raw(52 * 512 + 3, 1)[0], FileStatusReorged);
    EXPECT_EQ(raw(52 * 512 + 33, 8), u64le(777));
    EXPECT_EQ(raw(52 * 512 + 381, 8), lsnle(3, 456));

    ASSERT_EQ(control.clearControlRecord(52), 0);
    Bytes empty(512, 0);
    empty[0] = 52;
    empty[2] = 0xFF;
    EXPECT_EQ(raw(52 * 512, 512), empty);
}

TEST_F(ControlFileTest, FieldsByNumber) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    ASSERT_EQ(control.assignControlRecord(51, "", "f.dat", 0xFE), 0);
    struct Case {
        const char* what;
        uint32_t field;
        uint64_t value;
        int expected;
        uint64_t readBack;
    };
    const Case cases[] = {
        {"initial size 4095", 9, 4095, 3122, 16384},
        {"initial size 4096", 9, 4096, 0, 4096},
        {"initial size kept", 9, ~uint64_t(0), 0, 4096},
        {"initial size 0 reads as 16384", 9, 0, 0, 16384},
        {"growth 1", 10, 1, 3122, 65536},
        {"growth 0 reads as 65536", 10, 0, 0, 65536},
        {"growth 1 MB", 10, 1u << 20, 0, 1u << 20},
        {"update time", 5, 0x0102030405060708ull, 0, 0x0102030405060708ull},
        {"status", 2, FileStatusInUse, 0, FileStatusInUse},
        {"unknown field", 11, 0, 3119, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(control.updateControlRecordFields(51, c.field, 0, nullptr, nullptr, c.value, 0),
                  c.expected);
        KelpTextString t1, t2;
        uint64_t v1 = 0, v2 = 0;
        int read = control.getControlRecordFields(51, c.field, 0, t1, t2, v1, v2);
        if (c.field == 11) {
            EXPECT_EQ(read, 3119);
        } else {
            EXPECT_EQ(read, 0);
            EXPECT_EQ(v1, c.readBack);
        }
    }
    // The sizes land at their offsets of the record.
    ASSERT_EQ(control.updateControlRecordFields(51, 9, 10, nullptr, nullptr, 8192, 131072), 0);
    Bytes sizes = u64le(8192);
    Bytes growth = u64le(131072);
    sizes.insert(sizes.end(), growth.begin(), growth.end());
    EXPECT_EQ(raw(51 * 512 + 41, 16), sizes);
    // Two fields in one call, texts among them; a refused second field
    // leaves both unchanged.
    ASSERT_EQ(control.updateControlRecordFields(51, 7, 8, "g.dat", "/x/", 0, 0), 0);
    EXPECT_EQ(control.updateControlRecordFields(51, 7, 9, "h.dat", nullptr, 0, 12), 3122);
    KelpTextString name, directory;
    uint64_t v1 = 0, v2 = 0;
    ASSERT_EQ(control.getControlRecordFields(51, 7, 8, name, directory, v1, v2), 0);
    EXPECT_STREQ(name.c_string(), "g.dat");
    EXPECT_STREQ(directory.c_string(), "/x/");
    EXPECT_EQ(control.updateControlRecordFields(51, 7, 0, std::string(31, 'a').c_str(), nullptr,
                                                0, 0),
              3053);
}

TEST_F(ControlFileTest, FlagsStatusesAndTheUpdateMark) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    ASSERT_EQ(control.assignControlRecord(51, "", "f.dat", 0xF0), 0);
    ASSERT_EQ(control.closeForUpdate(), 0);

    // Without the update mark the status is not written; the update time
    // is refused.
    EXPECT_EQ(control.setFileStatus(51, FileStatusInUse), 0);
    EXPECT_EQ(control.setFileUpdateTime(51, 99), 3041);
    EXPECT_EQ(raw(51 * 512 + 3, 1)[0], 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    EXPECT_EQ(control.setFileStatus(51, FileStatusInUse), 0);
    EXPECT_EQ(control.setFileUpdateTime(51, 99), 0);
    EXPECT_EQ(raw(51 * 512 + 3, 1)[0], FileStatusInUse);
    EXPECT_EQ(raw(51 * 512 + 33, 8), u64le(99));

    // The pending flag becomes the flag when committed, logged once.
    LogWatch changed("f.dat[51] cfile flag set to assigned");
    ASSERT_EQ(control.setPendingFlag(51, ControlFlagAssigned), 0);
    EXPECT_EQ(raw(51 * 512 + 5, 1)[0], ControlFlagAssigned);
    ASSERT_EQ(control.commitPendingFlag(51), 0);
    EXPECT_EQ(raw(51 * 512 + 2, 4), (Bytes{0xFE, FileStatusInUse, 0, 0}));
    ASSERT_EQ(control.commitPendingFlag(51), 0); // nothing pending
    ASSERT_EQ(control.setFlag(51, ControlFlagAssigned), 0);
    EXPECT_EQ(changed.added(), 1u);
    LogWatch deleted("f.dat[51] cfile flag set to deleted");
    ASSERT_EQ(control.setFlag(51, ControlFlagDeleted), 0);
    EXPECT_EQ(deleted.added(), 1u);

    // A bad flag: 3041 in its own slot, 3063 in another's.
    LogWatch invalid("Invalid Control File Flag: 0x42 @ slot 51");
    patch(51 * 512 + 2, {0x42});
    ControlRecord record;
    EXPECT_EQ(control.getControlRecord(51, record), 3041);
    patch(51 * 512, u16le(49));
    EXPECT_EQ(control.getControlRecord(51, record), 3063);
    EXPECT_EQ(invalid.added(), 2u);
    // An assigned record of another format is refused, not converted.
    patch(51 * 512, u16le(51));
    patch(51 * 512 + 2, {0xFE});
    patch(51 * 512 + 17, text("A600", 8));
    EXPECT_EQ(control.getControlRecord(51, record), 3030);
    // A slot beyond the file can't be read.
    EXPECT_EQ(control.getControlRecord(400, record), 3063);
}

TEST_F(ControlFileTest, FindingFilesByNameAndFreeNumbers) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    uint16_t n = 0;
    ASSERT_EQ(control.findFreeFileNumber(n), 0);
    EXPECT_EQ(n, 51);
    EXPECT_EQ(control.findFileByName("a.dat", n), 4);

    ASSERT_EQ(control.extendSlots(54), 0);
    ASSERT_EQ(control.assignControlRecord(51, "", "other.dat", 0xFE), 0);
    ASSERT_EQ(control.assignControlRecord(52, "", "A.DAT", 0xCC), 0);
    ASSERT_EQ(control.assignControlRecord(53, "", "a.dat", 0xFE), 0);
    ASSERT_EQ(control.assignControlRecord(54, "", "a.dat", 0xFE), 0);
    // An assigned match wins over an earlier one and ends the search.
    ASSERT_EQ(control.findFileByName("a.dat", n), 0);
    EXPECT_EQ(n, 53);
    ASSERT_EQ(control.setFlag(53, ControlFlagUnassigned), 0);
    ASSERT_EQ(control.findFileByName("A.dat", n), 0);
    EXPECT_EQ(n, 54);

    ASSERT_EQ(control.findFreeFileNumber(n), 0);
    EXPECT_EQ(n, 53);
    ASSERT_EQ(control.setFlag(53, ControlFlagAssigned), 0);
    ASSERT_EQ(control.findFreeFileNumber(n), 0);
    EXPECT_EQ(n, 55); // every slot from 51 is in use: the highest + 1
}

TEST_F(ControlFileTest, HeaderSettersStoreTheirFields) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    struct Case {
        const char* what;
        std::function<int(ControlFile&)> set;
        std::vector<std::pair<uint32_t, Bytes>> fields;
    };
    ControlRecoveryState state;
    state.restartRecovery = KomLSN(5, 600);
    state.currentJournal = KomLSN(6, 700);
    state.currentJournalCreateTime = 0xAB;
    state.setOpenFlag = true;
    state.farthestBack = KomLSN(4, 500);
    state.highestTransaction = 0x99;
    state.twoWords = 0x77;
    state.offlineBackupRecovery = KomLSN(3, 400);
    state.offlineBackupTime = 0xCD;
    ControlCheckpointInfo checkpoint;
    checkpoint.checkpoint = KomLSN(21, 2200);
    checkpoint.restartRecovery = KomLSN(20, 128);
    checkpoint.restartJournalCreateTime = 0xE1;
    checkpoint.farthestBack = KomLSN(19, 300);
    checkpoint.farthestBackCreateTime = 0xE2;
    checkpoint.highestTransaction = 0x5555;
    const Case cases[] = {
        {"reorganisation status", [](ControlFile& c) { return c.saveDbReorgStatus(5); },
         {{92, {5}}}},
        {"role", [](ControlFile& c) { return c.setDatabaseRole(2, 1); }, {{89, {2, 1}}}},
        {"storage mode", [](ControlFile& c) { return c.setRpsStorageMode(2); }, {{91, {2}}}},
        {"journal info", [](ControlFile& c) { return c.saveJournalInfo(KomLSN(9, 10), 11); },
         {{140, lsnle(9, 10)}, {212, u64le(11)}}},
        {"current journal",
         [](ControlFile& c) { return c.setCurrentJournal(KomLSN(12, 13), 14, 15); },
         {{148, lsnle(12, 13)}, {220, u64le(14)}, {132, u64le(15)}}},
        {"journal time cleared", [](ControlFile& c) { return c.clearJournalTime(); },
         {{220, u64le(0)}}},
        {"control timestamp", [](ControlFile& c) { return c.saveControlTimestamp(0x1234); },
         {{252, u64le(0x1234)}}},
        {"relational position",
         [](ControlFile& c) { return c.setRelationalPopulationPosition(KomLSN(16, 17)); },
         {{196, lsnle(16, 17)}}},
        {"recovery state", [&](ControlFile& c) { return c.saveRecoveryState(state); },
         {{164, lsnle(5, 600)},
          {148, lsnle(6, 700)},
          {220, u64le(0xAB)},
          {6, u16le(3)},
          {8, u16le(0)},
          {2, u32le(1)},
          {188, lsnle(4, 500)},
          {124, u64le(0x99)},
          {132, u64le(0x77)},
          {140, lsnle(3, 400)},
          {212, u64le(0xCD)}}},
        {"checkpoint", [&](ControlFile& c) { return c.saveCheckpointInfo(checkpoint); },
         {{156, lsnle(21, 2200)},
          {164, lsnle(20, 128)},
          {244, u64le(0xE1)},
          {188, lsnle(19, 300)},
          {260, u64le(0xE2)},
          {124, u64le(0x5555)},
          {148, lsnle(6, 700)}}}, // the current journal is left alone
        {"switch time and online backup positions",
         [](ControlFile& c) {
             return c.updateHeader([](ControlHeader& h) {
                 h.setU64(ControlHeader::OffSwitchTime, 0xF00D);
                 h.setLsn(ControlHeader::OffOnlineBackupRecovery, KomLSN(30, 31));
                 h.setLsn(ControlHeader::OffOnlineBackupCompletion, KomLSN(32, 33));
             });
         },
         {{236, u64le(0xF00D)}, {172, lsnle(30, 31)}, {180, lsnle(32, 33)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.set(control), 0);
        for (const auto& [offset, expected] : c.fields)
            EXPECT_EQ(raw(offset, expected.size()), expected) << "offset " << offset;
    }
    // What was saved is what a later load reports.
    {
        ASSERT_EQ(control.closeForUpdate(), 0);
        ControlFile reader(dir.path().c_str());
        ASSERT_EQ(reader.loadControlFile(), 0);
        DbControlFileInfo info;
        ASSERT_EQ(reader.getControlFileInfo(info), 0);
        EXPECT_EQ(info.lastCheckpoint, KomLSN(21, 2200));
        EXPECT_EQ(info.restartRecovery, KomLSN(20, 128));
        EXPECT_EQ(info.farthestBack, KomLSN(19, 300));
        EXPECT_EQ(info.highestTransaction, 0x5555u);
        EXPECT_EQ(info.onlineBackupCompletion, KomLSN(32, 33));
        EXPECT_EQ(reader.getHighestTransactionNumber(), 0x5555u);
        ASSERT_EQ(reader.closeControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
    }
    Bytes before = raw(0, 512);
    EXPECT_EQ(control.setDatabaseRole(3, 0), 3067);
    LogWatch refused("Can't set RPS storage mode to: 3");
    EXPECT_EQ(control.setRpsStorageMode(3), 3261);
    EXPECT_EQ(refused.added(), 1u);
    EXPECT_EQ(raw(0, 512), before);
}

TEST_F(ControlFileTest, IdentifierIsMadeWhenMissingAndKeepsItsBlock) {
    createDatabase();
    Bytes block(122);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i + 1);
    std::fill(block.begin() + 106, block.end(), 0);
    patch(1028, block);
    struct Case {
        uint32_t role;
        bool generated;
    };
    for (const Case& c : {Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(c.role);
        LogWatch warning("<<WARNING>> database identifier not found, generating new unique ID");
        ControlFile control(dir.path().c_str());
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        ControlOpenCloseInfo info;
        info.databaseRole = c.role;
        ASSERT_EQ(control.writeHeaderAtOpenClose(true, info), 0);
        Bytes now = raw(1028, 122);
        EXPECT_EQ(Bytes(now.begin(), now.begin() + 106), Bytes(block.begin(), block.begin() + 106));
        EXPECT_EQ(kosUUIDisNil(&now[106]), !c.generated);
        EXPECT_EQ(warning.added(), c.generated ? 1u : 0u);
    }
}

TEST_F(ControlFileTest, ControlInformationRecord) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    KomDbControlInfo info{};
    ASSERT_EQ(control.getControlInfo(info), 0);
    EXPECT_EQ(info.productionMode, 0);
    EXPECT_EQ(uint32_t(info.controlValue), 24837u);
    EXPECT_EQ(uint32_t(info.lastCheckpointJournal), 1u);
    EXPECT_EQ(uint32_t(info.lastCheckpointOffset), 128u);

    struct Journal : ControlValueJournal {
        int journalControlValue(DbUser*, uint32_t oldValue, uint32_t newValue) override {
            calls.push_back({oldValue, newValue});
            return answer;
        }
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        int answer = 0;
    } journal;
    control.setControlValueJournal(&journal);

    KomDbControlInfo wanted{};
    wanted.productionMode = 1;
    wanted.controlValue = 77;
    std::strcpy(wanted.controlText, "the application's text");
    LogWatch enabled("Production Mode is now Enabled");
    ASSERT_EQ(control.setControlInfo(nullptr, wanted), 0);
    EXPECT_TRUE(control.hasUpdateMark()); // taken for the change
    EXPECT_EQ(journal.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{24837, 77}}));
    EXPECT_EQ(enabled.added(), 1u);
    EXPECT_EQ(raw(9 * 512, 8), (Bytes{0, 0, 0, 1, 77, 0, 0, 0}));
    EXPECT_EQ(raw(9 * 512 + 136, 100), text("the application's text", 100));

    // The same value again is not journalled; a refused journal write
    // changes nothing.
    ASSERT_EQ(control.setControlInfo(nullptr, wanted), 0);
    EXPECT_EQ(journal.calls.size(), 1u);
    journal.answer = 3012;
    KomDbControlInfo refused = wanted;
    refused.controlValue = 78;
    EXPECT_EQ(control.setControlInfo(nullptr, refused), 3012);
    EXPECT_EQ(raw(9 * 512 + 4, 4), u32le(77));

    // Recovery's replay stores the value alone.
    ASSERT_EQ(control.setControlValue(79), 0);
    ASSERT_EQ(control.getControlInfo(info), 0);
    EXPECT_EQ(uint32_t(info.controlValue), 79u);
    EXPECT_STREQ(info.controlText, "the application's text");
    EXPECT_EQ(info.productionMode, 1);

    LogWatch suppressed("Production mode has been suppressed");
    ControlFile::setProductionModeSuppressed(true);
    ASSERT_EQ(control.getControlInfo(info), 0);
    ControlFile::setProductionModeSuppressed(false);
    EXPECT_EQ(info.productionMode, 0);
    EXPECT_EQ(suppressed.added(), 1u);

    DbControlFileInfo fileInfo{};
    ASSERT_EQ(control.getControlFileInfo(fileInfo), 0);
    EXPECT_EQ(fileInfo.characterSet, 2u);
    EXPECT_STREQ(fileInfo.format, "06003");
    EXPECT_STREQ(fileInfo.versionText, "6.1.13.002");
    EXPECT_EQ(fileInfo.byteOrderMark, 1234u);
    EXPECT_EQ(fileInfo.productionMode, 1);
    EXPECT_EQ(fileInfo.lastCheckpoint, KomLSN(1, 128));
    uint8_t identifier[16];
    control.getDatabaseIdentifier(identifier);
    EXPECT_EQ(std::memcmp(fileInfo.databaseIdentifier, identifier, 16), 0);
}

TEST_F(ControlFileTest, JournalDirectoryAndRelationalNames) {
    createDatabase();
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    ASSERT_EQ(control.openForUpdate(), 0);
    const std::string path260(260, 'j');
    ASSERT_EQ(control.setJournalDirectory(path260.c_str()), 0);
    Bytes expected = u16le(1);
    expected.push_back(0xFE);
    Bytes path = text(path260.c_str(), 261);
    expected.insert(expected.end(), path.begin(), path.end());
    EXPECT_EQ(raw(512, 264), expected);
    EXPECT_EQ(control.setJournalDirectory(std::string(261, 'j').c_str()), 3045);
    EXPECT_EQ(raw(512, 264), expected);

    const std::string name31(31, 'r');
    ASSERT_EQ(control.setRpsNames("first", name31.c_str()), 0);
    EXPECT_EQ(raw(10 * 512, 8), (Bytes{10, 0, 0xFE, 'f', 'i', 'r', 's', 't'}));
    EXPECT_EQ(raw(10 * 512 + 34, 31), Bytes(31, 'r'));
    EXPECT_EQ(control.setRpsNames("x", std::string(32, 'r').c_str()), 3053);
    ASSERT_EQ(control.setRpsStorageMode(1), 0);
    DskParam first{}, second{}, mode{};
    ASSERT_EQ(control.getRpsNames(first, second, mode), 0);
    EXPECT_EQ(first.header.format, DSKSTRING);
    EXPECT_EQ(std::string(first.body.string.text, first.body.string.length), "first");
    EXPECT_EQ(std::string(second.body.string.text, second.body.string.length), name31);
    EXPECT_EQ(mode.header.format, DSKINTEGER);
    EXPECT_EQ(mode.body.integer, 1);
}

TEST_F(ControlFileTest, SecondaryStateFromTheHeader) {
    createDatabase();
    {
        ControlFile control(dir.path().c_str());
        ASSERT_EQ(control.loadControlFile(), 0);
        ASSERT_EQ(control.openForUpdate(), 0);
        ASSERT_EQ(control.assignControlRecord(51, "", "user.dat", 0xFE), 0);
        ASSERT_EQ(control.setDatabaseRole(2, 2), 0);
        ASSERT_EQ(control.setRpsStorageMode(2), 0);
        ASSERT_EQ(control.setControlValue(1), 0);
    }
    ControlFile control(dir.path().c_str());
    ASSERT_EQ(control.loadControlFile(), 0);
    // A secondary whose control value is not that of a new database waits
    // for its upgrade (in memory; the file keeps its flag).
    EXPECT_EQ(control.getHeader().u8(ControlHeader::OffUpgradeWait), 1);
    EXPECT_EQ(raw(87, 1)[0], 0);
    // A relational secondary reports user files as unmapped.
    ControlRecord record;
    ASSERT_EQ(control.getControlRecord(51, record), 0);
    EXPECT_EQ(record.flag(), ControlFlagUnmapped);
    ASSERT_EQ(control.getControlRecord(50, record), 0);
    EXPECT_EQ(record.flag(), ControlFlagUnassigned);
}

} // namespace
