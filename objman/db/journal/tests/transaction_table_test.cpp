// The transaction table (keyed by the full 64-bit transaction id), the
// transaction entry and its status names, and the database user record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "journal/transaction_table.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;

TEST(TransactionTable, KeyedByTheFullId) {
    TransactionTable table;
    const uint64_t low = 0x00000001'00000007ull;
    const uint64_t high = 0x00000002'00000007ull; // same low 32 bits
    Transaction* a = table.allocateTransaction(low, KomLSN(1, 128), KomLSN(1, 200), KomLSN());
    Transaction* b = table.allocateTransaction(high, KomLSN(1, 300), KomLSN(1, 300), KomLSN());
    ASSERT_NE(a, b);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.findTransaction(low), a);
    EXPECT_EQ(table.findTransaction(high), b);
    EXPECT_EQ(a->getStatus(), Transaction::Normal);
    EXPECT_EQ(a->getLastLSN(), KomLSN(1, 200));

    table.removeTransaction(low);
    EXPECT_FALSE(table.hasTransaction(low));
    EXPECT_EQ(table.findTransaction(high), b);
    table.removeTransaction(low); // absent: nothing happens
    EXPECT_EQ(table.size(), 1u);
}

TEST(TransactionTable, KeepsIdOrderThroughInsertsAndRemovals) {
    TransactionTable table;
    const uint64_t ids[] = {50, 0x80000000ull, 3, 0xFFFFFFFFFFFFFFFFull, 1, 0x1'00000000ull, 27, 26};
    for (uint64_t id : ids) table.allocateTransaction(id, KomLSN(1, 128), KomLSN(), KomLSN());
    table.removeTransaction(27);
    table.allocateTransaction(28, KomLSN(1, 128), KomLSN(), KomLSN());
    std::vector<uint64_t> order;
    for (uint32_t i = 0; i < table.size(); ++i) order.push_back(table.at(i)->getId());
    const std::vector<uint64_t> expected = {1, 3, 26, 28, 50, 0x80000000ull, 0x1'00000000ull,
                                            0xFFFFFFFFFFFFFFFFull};
    EXPECT_EQ(order, expected);

    uint32_t index = 0;
    EXPECT_TRUE(table.keySearch(50, index));
    EXPECT_EQ(index, 4u);
    EXPECT_FALSE(table.keySearch(27, index));
    EXPECT_EQ(index, 3u) << "the place where 27 would go";
    EXPECT_FALSE(table.keySearch(0x2'00000000ull, index));
    EXPECT_EQ(index, 7u);
    // Growth past the initial room of 20 entries.
    for (uint64_t id = 100; id < 160; ++id) table.allocateTransaction(id, KomLSN(), KomLSN(), KomLSN());
    EXPECT_EQ(table.size(), 68u);
    EXPECT_NE(table.findTransaction(159), nullptr);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
}

TEST(TransactionTable, FindOrAllocate) {
    TransactionTable table;
    Transaction* t = table.findOrAllocateTransaction(9, KomLSN(2, 400), KomLSN(2, 400));
    EXPECT_TRUE(t->getFirstLSN().isNull());
    EXPECT_EQ(t->getUndoNextLSN(), KomLSN(2, 400));
    EXPECT_EQ(table.findOrAllocateTransaction(9, KomLSN(3, 1), KomLSN(3, 1)), t);
    EXPECT_EQ(t->getLastLSN(), KomLSN(2, 400)) << "finding leaves the entry alone";
}

TEST(TransactionTable, PositionsOverTheEntries) {
    TransactionTable table;
    EXPECT_EQ(table.getFarthestBackLSN(), KomLSN(0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(table.getMaxUndoNextLSN(), KomLSN(0, 0));

    table.allocateTransaction(1, KomLSN(5, 900), KomLSN(6, 100), KomLSN(5, 1000));
    table.allocateTransaction(2, KomLSN(5, 200), KomLSN(5, 300), KomLSN(5, 250));
    // Null undo-next: the first LSN counts; unsigned offsets compare above 2^31.
    table.allocateTransaction(3, KomLSN(5, 0x80000000u), KomLSN(5, 0x80000010u), KomLSN());
    EXPECT_EQ(table.getFarthestBackLSN(), KomLSN(5, 200));
    EXPECT_EQ(table.getMaxUndoNextLSN(), KomLSN(5, 0x80000000u));
    table.allocateTransaction(4, KomLSN(4, 0xFFFFFF00u), KomLSN(), KomLSN(6, 1));
    EXPECT_EQ(table.getFarthestBackLSN(), KomLSN(4, 0xFFFFFF00u));
    EXPECT_EQ(table.getMaxUndoNextLSN(), KomLSN(6, 1));
}

TEST(TransactionTable, UnresolvedAndStatusNames) {
    TransactionTable table;
    const int32_t statuses[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint64_t id = 1;
    for (int32_t s : statuses) table.allocateTransaction(id++, KomLSN(), KomLSN(), KomLSN())->setStatus(s);
    EXPECT_EQ(table.countUnresolvedTransactions(), 5u) << "3 to 7; In Doubt is not counted";

    const std::pair<int32_t, const char*> names[] = {
        {1, "Normal"},          {2, "Hidden"},           {3, "Deferred"},
        {4, "Unknown"},         {5, "Ready To Commit"},  {6, "Prepare To Commit"},
        {7, "Ready To Abort"},  {8, "In Doubt"},         {0, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [status, name] : names)
        EXPECT_STREQ(Transaction::getStatusName(status), name) << status;
}

int recordTime(void* context, const KomLSN& lsn, uint64_t& timestamp, int& bias) {
    static_cast<std::vector<KomLSN>*>(context)->push_back(lsn);
    timestamp = 133000000000000000ull;
    bias = -60; // UTC = local - 60 minutes: local is one hour later
    return 0;
}

TEST(TransactionTable, PrintingFillsMissingStartTimesAsLocalTime) {
    kelptest::TempDir dir;
    const std::string file = dir.file("tran.log");
    TransactionTable table;
    Transaction* known = table.allocateTransaction(7, KomLSN(2, 128), KomLSN(), KomLSN());
    known->setStartTime(5);
    Transaction* unknown = table.allocateTransaction(8, KomLSN(2, 512), KomLSN(), KomLSN());
    std::vector<KomLSN> asked;
    std::string text;
    {
        DbMsgLog log("ZEV", file.c_str(), false);
        table.printTransactions(log, recordTime, &asked);
        unknown->setStatus(Transaction::InDoubt);
        unknown->print(log);
        log.commitLog();
        text = kelptest::readFile(file);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], KomLSN(2, 512));
    EXPECT_EQ(known->getStartTime(), 5u);
    EXPECT_EQ(unknown->getStartTime(), 133000000000000000ull + 36000000000ull);
    EXPECT_NE(text.find("transaction 7 started "), std::string::npos) << text;
    EXPECT_NE(text.find(", LSN=(2,128)"), std::string::npos);
    EXPECT_NE(text.find("transaction 8 started "), std::string::npos);
    EXPECT_NE(text.find("transaction 8 status=In Doubt, started "), std::string::npos);
    EXPECT_NE(text.find(", LSN=(2,512)"), std::string::npos);
}

TEST(Transaction, SetAndReset) {
    Transaction t(12, KomLSN(1, 128), KomLSN(1, 300), KomLSN(1, 250));
    t.getFileList().add(41);
    t.setFileChangeKind(Transaction::DeletesFiles);
    t.setOverflowed(true);
    t.set(13, KomLSN(2, 1), KomLSN(2, 2));
    EXPECT_EQ(t.getId(), 13u);
    EXPECT_EQ(t.getFirstLSN(), KomLSN(1, 128));
    EXPECT_EQ(t.getLastLSN(), KomLSN(2, 1));
    EXPECT_EQ(t.getUndoNextLSN(), KomLSN(2, 2));
    t.reset();
    EXPECT_EQ(t.getId(), 0u);
    EXPECT_TRUE(t.getFirstLSN().isNull());
    EXPECT_TRUE(t.getLastLSN().isNull());
    EXPECT_EQ(t.getStatus(), Transaction::Normal);
    EXPECT_EQ(t.getFileList().size(), 0u);
    EXPECT_EQ(t.getFileChangeKind(), Transaction::NoFileChange);
    EXPECT_FALSE(t.hasOverflowed());
    EXPECT_EQ(t.getUserHandle(), 0u);
}

TEST(DbUser, NameIndexAndOwnTransaction) {
    DbUser user(std::string(45, 'u').c_str(), 3, 0x10);
    EXPECT_EQ(std::string(user.getName()), std::string(30, 'u'));
    EXPECT_EQ(user.getIndex(), 3u);
    EXPECT_EQ(user.getFlagByte(), 0x10);
    EXPECT_EQ(user.getTransaction(), &user.getOwnTransaction());
    user.setName("short");
    EXPECT_STREQ(user.getName(), "short");

    user.beginActiveOperation();
    EXPECT_TRUE(user.hasActiveOperation());
    user.endActiveOperation();
    EXPECT_FALSE(user.hasActiveOperation());
    user.setAccessMode(2, 4);
    EXPECT_EQ(user.getAccessMode(), 2);
    EXPECT_EQ(user.getAccessUsage(), 4);

    // A replay attaches another transaction; reset returns to the own one.
    Transaction replayed(99, KomLSN(1, 128), KomLSN(1, 700), KomLSN());
    user.setUserHandle(0x5005);
    replayed.setUser(&user);
    EXPECT_EQ(replayed.getUserHandle(), 0x5005u);
    user.setTransaction(&replayed);
    EXPECT_EQ(user.getLastTransLSN(), KomLSN(1, 700));
    user.setFlag(DbUser::Undoing, true);
    user.getOwnTransaction().set(5, KomLSN(1, 1), KomLSN());
    user.getPendingFree().add(PendingFree{DbRecordAddress{41, 4096}, 120});
    user.reset();
    EXPECT_EQ(user.getTransaction(), &user.getOwnTransaction());
    EXPECT_EQ(user.getOwnTransaction().getId(), 0u);
    EXPECT_FALSE(user.isUndoing());
    EXPECT_EQ(user.getPendingFree().size(), 0u);
    EXPECT_STREQ(user.getName(), "short");
}

using kelptest::processLogText;

TEST(TransactionTableDeathTest, ZeroAndDuplicateIdsAreFatal) {
    EXPECT_DEATH(
        {
            TransactionTable table;
            table.allocateTransaction(0, KomLSN(), KomLSN(), KomLSN());
        },
        "");
    EXPECT_NE(processLogText().find("tranID > 0"), std::string::npos);
    EXPECT_DEATH(
        {
            TransactionTable table;
            table.allocateTransaction(0x1'00000005ull, KomLSN(), KomLSN(), KomLSN());
            table.allocateTransaction(0x2'00000005ull, KomLSN(), KomLSN(), KomLSN());
            table.allocateTransaction(0x1'00000005ull, KomLSN(), KomLSN(), KomLSN());
        },
        "");
    EXPECT_NE(processLogText().find("!_transactions.keySearch(tranID, index)"), std::string::npos);
}

} // namespace
