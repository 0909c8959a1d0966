// The kernel's helpers beside the identifier header: class numbers in
// persistent form, copying a lifetime, the three identities, and the text
// helpers of parameter cells, which never write past a cell's room.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "kelp_string.h"
#include "kom.h"
#include "kom_params.h"
#include "param_cells.h"

namespace {

TEST(IdentifierHelpers, ClassNumbersAreStoredInPersistentForm) {
    struct {
        uint16_t number;
        ClassID expected;
    } cases[] = {{1, 1}, {0x3FFF, 0x3FFF}, {0x4000, 0x8000}, {16385, 0x8001}, {0x4FFF, 0x8FFF}};
    for (const auto& c : cases) {
        DskObjectId oid{0x4123, 5, 0, 0, 0, 9};
        setOidClassNumber(oid, c.number);
        EXPECT_EQ(+oid.classId, c.expected) << c.number;
        EXPECT_EQ(classNumberOf(oid.classId), c.number);
        EXPECT_EQ(+oid.instId, 5u);
    }
}

TEST(IdentifierHelpers, CopyOidLifetimeKeepsTheClassNumber) {
    const DskObjectId persistent{12, 1, 0, 0, 0, 0}, transient{0x400C, 1, 0, 0, 0, 0},
        shared{0xC00C, 1, 0, 0, 0, 0}, bigShared{0xB001, 1, 0, 0, 0, 0};
    struct {
        ClassID target;
        const DskObjectId& source;
        ClassID expected;
    } cases[] = {
        {0x0010, transient, 0x4010}, {0x4010, persistent, 0x0010}, {0x0010, shared, 0xC010},
        {0x8001, transient, 0x9001}, {0x9001, bigShared, 0xB001},  {0xB001, persistent, 0x8001},
    };
    for (const auto& c : cases) {
        DskObjectId target{c.target, 3, 0, 0, 0, 0};
        copyOidLifetime(target, c.source);
        EXPECT_EQ(+target.classId, c.expected) << std::hex << c.target;
    }
    // A sub-object takes it on its parent class identifier.
    DskObjectId sub{0, 3, 0x0010, 1, 2, 0};
    copyOidLifetime(sub, shared);
    EXPECT_EQ(+sub.classId, 0);
    EXPECT_EQ(+sub.parClassId, 0xC010);
}

TEST(IdentifierHelpers, TheThreeIdentitiesAreDistinct) {
    const DskObjectId a{12, 7, 0, 0, 0, 1};
    DskObjectId otherEdition = a, transientForm = a, subObject = a;
    otherEdition.edition = 2;
    transientForm.classId = 0x400C;
    subObject.subId = 3;
    EXPECT_TRUE(oidWordsEqual(a, a));
    EXPECT_FALSE(oidWordsEqual(a, otherEdition));
    EXPECT_TRUE(oidsEqual(a, otherEdition));
    EXPECT_FALSE(oidsEqual(a, transientForm));
    EXPECT_FALSE(oidsEqual(a, subObject));
    EXPECT_TRUE(isSameObject(a, otherEdition));
    EXPECT_TRUE(isSameObject(a, transientForm));
    EXPECT_TRUE(isSameObject(a, subObject));
    DskObjectId otherInstance = a;
    otherInstance.instId = 8;
    EXPECT_FALSE(isSameObject(a, otherInstance));
}

TEST(CellText, GetStringTakesTheFourTextForms) {
    char text[] = "abc";
    DskParam cell{};
    cell.header.format = DSKCSTRING;
    cell.body.pText = text;
    const char* p = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(paramGetString(&cell, p, length), 0);
    EXPECT_EQ(std::string(p, length), "abc");

    cell.header.format = DSKSTRING;
    std::memcpy(cell.body.string.text, "inline", 6);
    cell.body.string.length = 6;
    EXPECT_EQ(paramGetString(&cell, p, length), 0);
    EXPECT_EQ(std::string(p, length), "inline");

    cell.header.format = DSKCHARBLOCKPOINTER;
    cell.body.charBlockPtr = {text, 0, 2, 4};
    EXPECT_EQ(paramGetString(&cell, p, length), 0);
    EXPECT_EQ(std::string(p, length), "ab");

    DskParam kernelText{};
    ASSERT_EQ(paramCreateKelpString(&kernelText, "kernel", 6, ~0u), 0);
    EXPECT_EQ(paramGetString(&kernelText, p, length), 0);
    EXPECT_EQ(std::string(p, length), "kernel");
    paramDeleteKelpString(&kernelText);

    for (PFormat format : {DSKINTEGER, DSKCHARACTER, DSKSTRINGBLOCK, DSKBINARY}) {
        cell.header.format = format;
        EXPECT_EQ(paramGetString(&cell, p, length), KOM_ERR_WRONG_FORMAT) << format;
    }
    EXPECT_EQ(paramGetString(nullptr, p, length), KOM_ERR_WRONG_FORMAT);
}

TEST(CellText, SetTextNeverWritesPastTheRoom) {
    // A C-string buffer: only with a capacity, with room for the nul.
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    DskParam cell{};
    cell.header.format = DSKCSTRING;
    cell.body.pText = buffer;
    EXPECT_EQ(setDskParamText(&cell, "hello", 0), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(setDskParamText(&cell, "12345678", 0, sizeof buffer), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(setDskParamText(&cell, "1234567", 0, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "1234567");

    // A character block: its capacity counts the nul.
    char block[6];
    std::memset(block, 'x', sizeof block);
    cell.header.format = DSKCHARBLOCKPOINTER;
    cell.body.charBlockPtr = {block, 0, 0, sizeof block};
    EXPECT_EQ(setDskParamText(&cell, "abcdef", 6), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(setDskParamText(&cell, "abcde", 5), 0);
    EXPECT_STREQ(block, "abcde");
    EXPECT_EQ(+cell.body.charBlockPtr.length, 5u);

    // Bytes into a byte block, and an inline string's limit.
    unsigned char bytes[4];
    cell.header.format = DSKBINARYBLOCKPOINTER;
    cell.body.binaryBlockPtr = {bytes, 0, 0, sizeof bytes};
    EXPECT_EQ(setDskParamText(&cell, "12345", 5), KOM_ERR_BINARY_TOO_LONG);
    EXPECT_EQ(setDskParamText(&cell, "1234", 4), 0);
    EXPECT_EQ(+cell.body.binaryBlockPtr.length, 4u);
    std::string tooLong(DSKSTRING_MAX_LENGTH + 1, 'y');
    cell.header.format = DSKSTRING;
    EXPECT_EQ(setDskParamText(&cell, tooLong.data(), uint32_t(tooLong.size())),
              KOM_ERR_TEXT_TOO_LONG);

    // A kernel string takes any length.
    KelpTextString text;
    DskParam kernelText{};
    paramSetKelpString(&kernelText, &text);
    std::string big(5000, 'z');
    EXPECT_EQ(setDskParamText(&kernelText, big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(text.length(), 5000u);

    cell.header.format = DSKINTEGER;
    EXPECT_EQ(setDskParamText(&cell, "1", 1), KOM_ERR_WRONG_FORMAT);
}

} // namespace
