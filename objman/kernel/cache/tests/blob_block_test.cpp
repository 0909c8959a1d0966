// Blobs, collection blocks and the owners of sub-object collections: the
// reads into a buffer's own image, their editions and errors, blob
// deletion through the transaction, and the owner read of allocation.
#include "cache_fixture.h"

namespace kelptest {
namespace {

std::vector<uint8_t> dataOf(CacheBuffer* buffer) {
    const DskBuffer* image = buffer->getDskBuffer();
    return std::vector<uint8_t>(image->data(), image->data() + image->length - DskBuffer::OidSize);
}

struct BlobBlockTest : CacheFixture {
    bool cached(const DskObjectId& oid, ProcessAgent* pa) {
        CacheBuffer* found = nullptr;
        int rc = lookup(oid, found, pa, false);
        if (found) found->unnail(pa);
        return rc != NOT_IN_CACHE;
    }
    // The sum of the charges of every buffer in the LRU.
    uint32_t charged() {
        CacheMutexGuard guard(cache.mutex());
        uint32_t sum = 0;
        for (CacheBuffer* p = cache.pLRUTop; p; p = p->pLRUNext) sum += p->getSize();
        return sum;
    }
};

// ---- blobs ---------------------------------------------------------------------------------

TEST_F(BlobBlockTest, BlobIsReadOnceAtTheEditionOfTheReference) {
    const DskObjectId oid = blobOid(3, 1);
    server.storeObject(oid, 300, 3);
    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(cache.getBlobBuffer(oid, buffer, 1, 300, nullptr, &a), 0);
    EXPECT_EQ(dataOf(buffer), testData(300 - DskBuffer::OidSize, 3));
    EXPECT_EQ(buffer->getEdition(), 1u);
    buffer->unnail(&a);

    // The same edition again: the cached buffer, no read; another process
    // too.
    for (TestCacheProcess* p : {&a, &b}) {
        CacheBuffer* again = nullptr;
        ASSERT_EQ(cache.getBlobBuffer(oid, again, 1, 300, nullptr, p), 0);
        EXPECT_EQ(again, buffer);
        again->unnail(p);
    }
    EXPECT_EQ(server.log.callsOf("getObject").size(), 1u);

    // A newer edition of the same length is read into the same buffer.
    DskObjectId second = oid;
    second.edition = 2;
    server.storeObject(second, 300, 9);
    CacheBuffer* newer = nullptr;
    ASSERT_EQ(cache.getBlobBuffer(oid, newer, 2, 300, nullptr, &a), 0);
    EXPECT_EQ(newer, buffer);
    EXPECT_EQ(dataOf(newer), testData(300 - DskBuffer::OidSize, 9));
    newer->unnail(&a);

    // An older reference than the cached blob: out of date.
    CacheBuffer* older = nullptr;
    EXPECT_EQ(cache.getBlobBuffer(oid, older, 1, 300, nullptr, &a),
              KOM_ERR_DB_EDITION_OUT_OF_DATE);
    EXPECT_EQ(older, nullptr);

    // A newer edition of another length takes a new buffer; the old one
    // leaves the cache.
    DskObjectId third = oid;
    third.edition = 3;
    server.storeObject(third, 500, 11);
    CacheBuffer* longer = nullptr;
    ASSERT_EQ(cache.getBlobBuffer(oid, longer, 3, 500, nullptr, &a), 0);
    EXPECT_EQ(longer->getLength(), 500u);
    EXPECT_EQ(dataOf(longer), testData(500 - DskBuffer::OidSize, 11));
    longer->unnail(&a);
    EXPECT_EQ(charged() + cache.availBuffersSize, cache.maxBuffersSize);
    expectQuiet();
}

TEST_F(BlobBlockTest, BlobErrors) {
    // Not at the server: nothing stays in the cache, the charge comes back.
    CacheBuffer* buffer = nullptr;
    EXPECT_EQ(cache.getBlobBuffer(blobOid(4, 1), buffer, 1, 100, nullptr, &a),
              KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(cached(blobOid(4, 1), &a));
    EXPECT_EQ(cache.availBuffersSize, cache.maxBuffersSize);

    // An edition the server calls invalid is a dirty object.
    server.storeObject(blobOid(4, 2), 100, 4);
    server.script("getObject", KOM_ERR_DB_EDITION_INVALID);
    EXPECT_EQ(cache.getBlobBuffer(blobOid(4, 2), buffer, 1, 100, nullptr, &a),
              KOM_ERR_OBJECT_IS_DIRTY);
    EXPECT_EQ(buffer, nullptr);

    // An owner that was emptied or is another process's private copy.
    const DskObjectId owner = userOid(4);
    server.storeObject(owner, 64, 4);
    CacheBuffer* ownerBuffer = nullptr;
    ASSERT_EQ(cache.readObjectBuffer(owner, ownerBuffer, 64, &a), 0);
    DskBuffer* ownerImage = ownerBuffer->getDskBuffer();
    ASSERT_EQ(cache.getBlobBuffer(blobOid(4, 2), buffer, 1, 100, ownerImage, &a), 0);
    buffer->unnail(&a);
    {
        CacheMutexGuard guard(cache.mutex());
        makePrivate(ownerBuffer, &b);
    }
    EXPECT_EQ(cache.getBlobBuffer(blobOid(4, 2), buffer, 1, 100, ownerImage, &a),
              KOM_ERR_DB_EDITION_OUT_OF_DATE);
    {
        CacheMutexGuard guard(cache.mutex());
        ownerBuffer->clearFlag(CacheBuffer::Private | CacheBuffer::Dirty);
        ownerBuffer->pOwner = nullptr;
        ownerBuffer->status = CURRENT;
        ownerImage->flag = DskBuffer::EMPTY;
    }
    EXPECT_EQ(cache.getBlobBuffer(blobOid(4, 2), buffer, 1, 100, ownerImage, &a),
              KOM_ERR_DB_EDITION_OUT_OF_DATE);
    ownerBuffer->unnail(&a);
    expectQuiet();
}

TEST_F(BlobBlockTest, DeletedBlobReachesTheServerWithTheTransaction) {
    const DskObjectId owner = userOid(6);
    server.storeObject(owner, 64, 6);
    server.storeObject(blobOid(6, 1), 200, 1); // cached before the deletion
    server.storeObject(blobOid(6, 2), 200, 2); // never read
    CacheBuffer* ownerBuffer = nullptr;
    ASSERT_EQ(cache.readObjectBuffer(owner, ownerBuffer, 64, &a), 0);
    DskBuffer* ownerImage = ownerBuffer->getDskBuffer();
    ownerImage->file = 7;
    CacheBuffer* blob = nullptr;
    ASSERT_EQ(cache.getBlobBuffer(blobOid(6, 1), blob, 1, 200, ownerImage, &a), 0);
    blob->unnail(&a);

    ASSERT_EQ(a.begin(cache), 0);
    // A blob created in this transaction and never written just goes.
    CacheBuffer* created = nullptr;
    ASSERT_EQ(cache.createOwnedBuffer(blobOid(6, 3), created, 80, &a), 0);
    ASSERT_EQ(cache.beginBufferUpdate(&a, created), 0);
    created->getDskBuffer()->markCreated();
    created->unnail(&a);

    for (uint8_t sub : {1, 2, 3}) {
        SCOPED_TRACE(int(sub));
        ASSERT_EQ(cache.deleteBlobBuffer(blobOid(6, sub), ownerImage, &a), 0);
    }
    EXPECT_FALSE(cached(blobOid(6, 3), &a));
    CacheBuffer* stub = nullptr;
    ASSERT_EQ(lookup(blobOid(6, 2), stub, &a, false), KOM_ERR_OBJECT_DELETED);
    {
        // The blob that was never read carries the owner's file and is
        // marked written (the server has it).
        CacheMutexGuard guard(cache.mutex());
        CacheBuffer* p = a.getPersistentBaseBuffer();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->matchesOidKey(blobOid(6, 2)));
        EXPECT_EQ(p->getDskBuffer()->file, 7);
        EXPECT_TRUE(p->hasBeenWritten());
    }
    // Deleting again changes nothing.
    EXPECT_EQ(cache.deleteBlobBuffer(blobOid(6, 1), ownerImage, &a), 0);
    // Another process still reads the committed blob meanwhile.
    ASSERT_EQ(cache.getBlobBuffer(blobOid(6, 1), blob, 1, 200, nullptr, &b), 0);
    blob->unnail(&b);

    ASSERT_EQ(a.commit(cache), 0);
    const std::string deleted = std::to_string(DskBuffer::DELETED);
    EXPECT_EQ(server.log.callsOf("putObject"),
              (std::vector<std::string>{"putObject(" + oidText(blobOid(6, 1)) + "," + deleted + ")",
                                        "putObject(" + oidText(blobOid(6, 2)) + "," + deleted +
                                            ")"}));
    EXPECT_TRUE(server.committedImage(blobOid(6, 1)).empty());
    EXPECT_TRUE(server.committedImage(blobOid(6, 2)).empty());
    ownerBuffer->unnail(&a);
    EXPECT_EQ(cache.getBlobBuffer(blobOid(6, 1), blob, 1, 200, nullptr, &b),
              KOM_ERR_OBJECT_NOT_FOUND);
    expectQuiet();
}

// ---- collection blocks ---------------------------------------------------------------------

TEST_F(BlobBlockTest, BlockIsReadIntoItsOwnImageAndJoinsItsHeader) {
    server.storeObject(headerOid(5), 60, 5);
    server.storeImage(blockOid(9), blockData(headerOid(5), 700, 9));
    CacheBuffer* header = nullptr;
    ASSERT_EQ(cache.readCollHeaderBuffer(headerOid(5), header, 60, nullptr, &a), 0);
    ASSERT_TRUE(header->isCollHeaderBuffer());

    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(cache.readCollBlockBuffer(blockOid(9), buffer, 0, &a), 0);
    ASSERT_TRUE(buffer->isCollBlockBuffer());
    auto* block = static_cast<CollBlockBuffer*>(buffer);
    // The block grew from its unread length to the image's.
    EXPECT_EQ(block->getLength(), DskBuffer::OidSize + 700);
    EXPECT_EQ(dataOf(block), blockData(headerOid(5), 700, 9));
    EXPECT_EQ(block->getHeaderBuffer(), header);
    EXPECT_EQ(static_cast<CollHeaderBuffer*>(header)->getFirstCollBlockBuffer(), block);
    EXPECT_TRUE(block->isHeaderCurrent());
    block->unnail(&a);

    // A block in use is read again each time, into the same buffer; the
    // other process finds it too.
    const std::string fetch = "getObject(" + oidText(blockOid(9)) + ")";
    const size_t fetches = callCount(server.log, fetch);
    CacheBuffer* again = nullptr;
    ASSERT_EQ(cache.readCollBlockBuffer(blockOid(9), again, 0, &b), 0);
    EXPECT_EQ(again, buffer);
    again->unnail(&b);
    EXPECT_EQ(callCount(server.log, fetch), fetches + 1);

    // 3136: the block is retired and read again into a new buffer.
    const uint32_t retired = cache.retiredCount;
    server.script("getObject", KOM_ERR_DB_NOT_CURRENT);
    ASSERT_EQ(cache.getCollBlockBufferShared(blockOid(9), again, 0, &a), 0);
    EXPECT_EQ(cache.retiredCount, retired + 1);
    EXPECT_EQ(dataOf(again), blockData(headerOid(5), 700, 9));
    EXPECT_EQ(static_cast<CollBlockBuffer*>(again)->getHeaderBuffer(), header);
    again->unnail(&a);
    header->unnail(&a);
    EXPECT_EQ(charged() + cache.availBuffersSize, cache.maxBuffersSize);
    expectQuiet();
}

TEST_F(BlobBlockTest, BlockErrors) {
    // Not at the server: nothing left behind.
    CacheBuffer* buffer = nullptr;
    EXPECT_EQ(cache.readCollBlockBuffer(blockOid(1), buffer, 0, &a), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(cached(blockOid(1), &a));
    EXPECT_EQ(cache.availBuffersSize, cache.maxBuffersSize);

    // Its header is not in the cache: 1045, the block read and handed back
    // nailed; a process that skips owner reads takes it without a header.
    server.storeImage(blockOid(2), blockData(headerOid(8), 100, 2));
    EXPECT_EQ(cache.readCollBlockBuffer(blockOid(2), buffer, 0, &a), KOM_ERR_NO_COLL_HEADER);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(dataOf(buffer), blockData(headerOid(8), 100, 2));
    buffer->unnail(&a);
    b.skipOwnerReads = 1;
    ASSERT_EQ(cache.readCollBlockBuffer(blockOid(2), buffer, 0, &b), 0);
    EXPECT_EQ(static_cast<CollBlockBuffer*>(buffer)->getHeaderBuffer(), nullptr);
    buffer->unnail(&b);

    // A second 3115 is returned (the first grows the work image).
    server.script("getObject", KOM_ERR_DB_BUFFER_TOO_SMALL);
    server.script("getObject", KOM_ERR_DB_BUFFER_TOO_SMALL);
    EXPECT_EQ(cache.readCollBlockBuffer(blockOid(2), buffer, 0, &b), KOM_ERR_DB_BUFFER_TOO_SMALL);
    expectQuiet();
}

// ---- owners of sub-object collections -----------------------------------------------------

TEST_F(BlobBlockTest, SubObjectCollectionReadsItsOwnerFirst) {
    StandInClassAgent& ownerClass = schema.classes[classNumberOf(UserClass)];
    ownerClass.instanceSize = 64;
    const DskObjectId owner = userOid(20);
    const DskObjectId collection{HeaderClass, 20, UserClass, 1, 1, 0};
    server.storeObject(owner, 64, 20);
    server.storeObject(collection, 90, 21);

    CacheBuffer* header = nullptr;
    ASSERT_EQ(cache.readCollHeaderBuffer(collection, header, 90, nullptr, &a), 0);
    EXPECT_EQ(server.log.callsOf("getObject"),
              (std::vector<std::string>{"getObject(" + oidText(owner) + ")",
                                        "getObject(" + oidText(collection) + ")"}));
    EXPECT_EQ(dataOf(header), testData(90 - DskBuffer::OidSize, 21));
    EXPECT_TRUE(cached(owner, &a));
    header->unnail(&a);
    expectQuiet(); // the owner's nail is given back

    // The owner cannot be read: 1142, the error kept for the process, the
    // charge returned and nothing cached.
    const uint32_t before = cache.availBuffersSize;
    ownerClass.readResult = KOM_ERR_OBJECT_NOT_FOUND;
    const DskObjectId orphan{HeaderClass, 21, UserClass, 1, 1, 0};
    EXPECT_EQ(cache.readCollHeaderBuffer(orphan, header, 90, nullptr, &a),
              KOM_ERR_OWNER_NOT_READ);
    EXPECT_EQ(a.lastOwnerError, KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(cache.availBuffersSize, before);
    EXPECT_FALSE(cached(orphan, &a));
    expectQuiet();
}

} // namespace
} // namespace kelptest
