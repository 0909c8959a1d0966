// The image library binding: the memory input/output procedures, PNG and
// JPEG to and from memory and rescaling through the real library, and the
// soft failures without the library or with one that lacks an entry point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_library.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_services.h"

KELPTEST_OWN_INI_FILE();

namespace {

bool logHas(const std::string& text) {
    return kelptest::processLogText().find(text) != std::string::npos;
}

// A memory file whose block the test frees.
struct MemFile {
    fiio_mem_handle_s handle{0, 0, 0, nullptr};
    ~MemFile() { std::free(handle.data); }
    std::string bytes() const {
        return std::string(static_cast<const char*>(handle.data), size_t(handle.filelen));
    }
};

TEST(MemoryProceduresTest, WritesGrowTheBlock) {
    MemFile mem;
    char ten[10] = "abcdefghi";
    EXPECT_EQ(fiio_mem_WriteProc(ten, 10, 1, &mem.handle), 1u);
    EXPECT_EQ(mem.handle.datalen, 4096);
    EXPECT_EQ(mem.handle.curpos, 10);
    EXPECT_EQ(mem.handle.filelen, 10);
    std::vector<char> big(5000, 'z');
    EXPECT_EQ(fiio_mem_WriteProc(big.data(), 1000, 5, &mem.handle), 5u);
    EXPECT_EQ(mem.handle.datalen, 8192);
    EXPECT_EQ(mem.handle.filelen, 5010);
    // Back to the start: overwrites without changing the length.
    EXPECT_EQ(fiio_mem_SeekProc(&mem.handle, 0, 0), 0);
    EXPECT_EQ(fiio_mem_WriteProc(ten, 2, 1, &mem.handle), 1u);
    EXPECT_EQ(mem.handle.filelen, 5010);
    EXPECT_EQ(fiio_mem_TellProc(&mem.handle), 2);
    // Past the end: the gap reads as zeros.
    EXPECT_EQ(fiio_mem_SeekProc(&mem.handle, 6, 2), 0);
    EXPECT_EQ(fiio_mem_WriteProc(ten, 1, 1, &mem.handle), 1u);
    EXPECT_EQ(mem.handle.filelen, 5017);
    EXPECT_EQ(mem.bytes().substr(5010), std::string(6, '\0') + "a");
}

TEST(MemoryProceduresTest, PositionsNeverLeaveTheirRange) {
    MemFile mem;
    char bytes[16] = {};
    EXPECT_EQ(fiio_mem_WriteProc(bytes, 16, 1, &mem.handle), 1u);
    struct Case {
        long offset;
        int origin;
        int result;
        int position;
    };
    const Case seeks[] = {
        {-1, 0, -1, 16},
        {4, 0, 0, 4},
        {-5, 1, -1, 4},
        {3, 1, 0, 7},
        {-16, 2, 0, 0},
        {-17, 2, -1, 0},
        {0x7FFFFFFF, 0, 0, 0x7FFFFFFF},
        {1, 1, -1, 0x7FFFFFFF},
        {0x80000000L, 0, -1, 0x7FFFFFFF},
        {0, 7, -1, 0x7FFFFFFF},
    };
    for (const Case& c : seeks) {
        EXPECT_EQ(fiio_mem_SeekProc(&mem.handle, c.offset, c.origin), c.result)
            << c.offset << "/" << c.origin;
        EXPECT_EQ(mem.handle.curpos, c.position) << c.offset << "/" << c.origin;
    }
    // A write that would pass the largest position fails untouched.
    mem.handle.curpos = 0x7FFFFFF0;
    EXPECT_EQ(fiio_mem_WriteProc(bytes, 16, 2, &mem.handle), 0u);
    EXPECT_EQ(mem.handle.filelen, 16);
    EXPECT_EQ(mem.handle.datalen, 4096);
    // So does one whose size and count multiply past it.
    mem.handle.curpos = 0;
    EXPECT_EQ(fiio_mem_WriteProc(bytes, 0x10000, 0x10000, &mem.handle), 0u);
}

TEST(MemoryProceduresTest, ReadsToTheEnd) {
    std::string png = "....chunkdataIEND";
    fiio_mem_handle_s mem{int32_t(png.size()), int32_t(png.size()), 0, png.data()};
    char out[8];
    EXPECT_EQ(fiio_mem_ReadProc(out, 4, 2, &mem), 2u);
    EXPECT_EQ(std::string(out, 8), "....chun");
    // Two items wanted, one and a bit there: the rest is zeros and the
    // position goes to the end.
    std::memset(out, 'x', sizeof out);
    mem.curpos = 12;
    EXPECT_EQ(fiio_mem_ReadProc(out, 4, 2, &mem), 1u);
    EXPECT_EQ(std::string(out, 8), std::string("aIEN") + std::string(4, '\0'));
    EXPECT_EQ(mem.curpos, int32_t(png.size()));
    // One 4-byte item right after a closing "IEND": the PNG checksum.
    unsigned char crc[4] = {};
    EXPECT_EQ(fiio_mem_ReadProc(crc, 4, 1, &mem), 0u);
    EXPECT_EQ(crc[0], 0xAE);
    EXPECT_EQ(crc[1], 0x42);
    EXPECT_EQ(crc[2], 0x60);
    EXPECT_EQ(crc[3], 0x82);
    // Anywhere else at the end: zeros.
    std::string plain = "no chunk here";
    fiio_mem_handle_s other{int32_t(plain.size()), int32_t(plain.size()), int32_t(plain.size()),
                            plain.data()};
    std::memset(crc, 1, sizeof crc);
    EXPECT_EQ(fiio_mem_ReadProc(crc, 4, 1, &other), 0u);
    EXPECT_EQ(crc[0] | crc[1] | crc[2] | crc[3], 0);
    // A position moved past the end reads nothing.
    other.curpos = 100;
    EXPECT_EQ(fiio_mem_ReadProc(crc, 1, 1, &other), 0u);
    EXPECT_EQ(other.curpos, other.filelen);
}

// ---- The real library --------------------------------------------------------

class FreeImageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fi_.isProcLoaded()) << fi_.getLoadResult(); }

    // A 32-bit bitmap of the given size, every pixel from the function.
    template <class Pixel> FiBitmap* make(int width, int height, Pixel pixel) {
        std::vector<uint8_t> bits(size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint32_t p = pixel(x, y);
                std::memcpy(&bits[(size_t(y) * width + x) * 4], &p, 4);
            }
        return fi_.imageConvertFromRawBits(bits.data(), width, height, width * 4, 32, 0xFF0000,
                                           0xFF00, 0xFF, false);
    }

    std::vector<uint8_t> rawBits(FiBitmap* bitmap) {
        FiBitmapInfoHeader* info = fi_.imageGetInfo(bitmap);
        std::vector<uint8_t> bits(size_t(info->width) * info->height * 4);
        fi_.imageConvertToRawBits(bits.data(), bitmap, info->width * 4, 32, 0xFF0000, 0xFF00, 0xFF,
                                  false);
        return bits;
    }

    FiBitmap* roundTrip(int format, FiBitmap* bitmap, std::string& encoded) {
        MemFile mem;
        EXPECT_TRUE(fi_.imageSaveToMem(format, bitmap, &mem.handle));
        encoded = mem.bytes();
        return fi_.imageLoadFromMem(format, reinterpret_cast<const uint8_t*>(encoded.data()),
                                    uint32_t(encoded.size()));
    }

    int typeOf(std::string& encoded) {
        FiMemory* stream = fi_.imageOpenMemory(reinterpret_cast<uint8_t*>(encoded.data()),
                                               uint32_t(encoded.size()));
        int type = fi_.imageGetFileTypeFromMemory(stream, 0);
        fi_.imageCloseMemory(stream);
        return type;
    }

    FreeImageDesc fi_{true};
};

TEST_F(FreeImageTest, PngKeepsEveryPixelAndItsDepth) {
    EXPECT_NE(fi_.getVersion(), nullptr);
    FiBitmap* source = make(9, 7, [](int x, int y) {
        // Alpha varies too, so the image is written with its alpha channel.
        return uint32_t((0x80u + x * 9) << 24 | (x * 25) << 16 | (y * 30) << 8 | ((x + y) * 10));
    });
    ASSERT_NE(source, nullptr);
    std::string png;
    FiBitmap* back = roundTrip(FI_FORMAT_PNG, source, png);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(png.substr(0, 4), "\x89PNG");
    EXPECT_EQ(typeOf(png), FI_FORMAT_PNG);
    FiBitmapInfoHeader* info = fi_.imageGetInfo(back);
    EXPECT_EQ(info->width, 9);
    EXPECT_EQ(info->height, 7);
    EXPECT_EQ(info->bitCount, 32);
    EXPECT_EQ(rawBits(back), rawBits(source));
    fi_.imageUnload(back);
    fi_.imageUnload(source);
}

TEST_F(FreeImageTest, JpegIsWrittenWith24BitsAndReadBack) {
    const uint32_t colour = 0xFF3080C0u;
    FiBitmap* source = make(16, 16, [=](int, int) { return colour; });
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(fi_.imageGetInfo(source)->bitCount, 32);
    std::string jpeg;
    FiBitmap* back = roundTrip(FI_FORMAT_JPEG, source, jpeg);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(typeOf(jpeg), FI_FORMAT_JPEG);
    FiBitmapInfoHeader* info = fi_.imageGetInfo(back);
    EXPECT_EQ(info->bitCount, 24);
    EXPECT_EQ(info->width, 16);
    std::vector<uint8_t> bits = rawBits(back);
    for (size_t i = 0; i < bits.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(bits[i + c], (colour >> (8 * c)) & 0xFF, 6) << i;
    fi_.imageUnload(back);
    fi_.imageUnload(source);
}

TEST_F(FreeImageTest, RescaleAndChannels) {
    FiBitmap* source = make(8, 6, [](int, int) { return 0xFF102030u; });
    FiBitmap* half = fi_.imageRescale(source, 4, 3, 0 /* box */);
    ASSERT_NE(half, nullptr);
    FiBitmapInfoHeader* info = fi_.imageGetInfo(half);
    EXPECT_EQ(info->width, 4);
    EXPECT_EQ(info->height, 3);
    std::vector<uint8_t> bits = rawBits(half);
    EXPECT_EQ(bits[0], 0x30);
    EXPECT_EQ(bits[1], 0x20);
    EXPECT_EQ(bits[2], 0x10);
    EXPECT_TRUE(fi_.imageInvert(half));
    EXPECT_EQ(rawBits(half)[0], 0xFF - 0x30);
    FiBitmap* grey = fi_.imageConvertTo8Bits(half);
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(fi_.imageGetInfo(grey)->bitCount, 8);
    EXPECT_EQ(fi_.imageGetFileType("picture.png", 0), FI_FORMAT_PNG);
    EXPECT_EQ(fi_.imageGetFileType("picture.jpg", 0), FI_FORMAT_JPEG);
    // Garbage bytes decode to nothing.
    std::string junk = "not a picture at all";
    EXPECT_EQ(fi_.imageLoadFromMem(FI_FORMAT_PNG, reinterpret_cast<const uint8_t*>(junk.data()),
                                   uint32_t(junk.size())),
              nullptr);
    EXPECT_FALSE(fi_.imageSaveToMem(FI_FORMAT_PNG, source, nullptr));
    fi_.imageUnload(grey);
    fi_.imageUnload(half);
    fi_.imageUnload(source);
}

// ---- Soft failures -------------------------------------------------------------

TEST(FreeImageBindingTest, WithoutTheLibrary) {
    FreeImageDesc fi(true, "libkelp_no_such_image.so.3");
    EXPECT_FALSE(fi.isProcLoaded());
    EXPECT_EQ(kosGetLastError(), FI_ERR_LIBRARY_NOT_LOADED);
    EXPECT_EQ(fi.getLoadResult(), FI_ERR_LIBRARY_NOT_LOADED);
    EXPECT_EQ(fi.imageGetBits(nullptr), nullptr);
    EXPECT_EQ(kosGetLastError(), FI_ERR_ENTRY_NOT_FOUND);
    EXPECT_EQ(fi.imageGetFileType("a.png", 0), -1);
    EXPECT_EQ(fi.imageLoadFromMem(FI_FORMAT_PNG, reinterpret_cast<const uint8_t*>("x"), 1),
              nullptr);
    MemFile mem;
    EXPECT_FALSE(fi.imageSaveToMem(FI_FORMAT_PNG, nullptr, &mem.handle));
    EXPECT_FALSE(fi.imageInvert(nullptr));
    EXPECT_FALSE(fi.isProcLoaded()); // tried again, still missing
}

TEST(FreeImageBindingTest, ALibraryLackingOneEntryPointBindsTheRest) {
    FreeImageDesc fi(true, "imgtest_partial");
    EXPECT_FALSE(fi.isProcLoaded());
    EXPECT_EQ(kosGetLastError(), FI_ERR_ENTRY_NOT_FOUND);
    EXPECT_EQ(fi.getLoadResult(), FI_ERR_ENTRY_NOT_FOUND);
    EXPECT_TRUE(logHas("FreeImageDesc: Unable to get address of 'imageRescale' in 'FreeImage', "
                       "O/S Error "));
    EXPECT_FALSE(logHas("'imageAllocate'"));
    FiBitmap* bitmap = fi.imageAllocate(1, 1, 32, 0, 0, 0);
    ASSERT_NE(bitmap, nullptr);
    uint8_t* bits = fi.imageGetBits(bitmap);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits[3], 4);
    EXPECT_EQ(fi.imageRescale(bitmap, 2, 2, 0), nullptr);
    EXPECT_EQ(kosGetLastError(), FI_ERR_ENTRY_NOT_FOUND);
    ASSERT_NE(fi.getVersion(), nullptr);
    EXPECT_STREQ(fi.getVersion(), "stand-in 0.1");

    // A copy has the entry points and a version text of its own.
    FreeImageDesc copy(fi);
    EXPECT_EQ(copy.imageGetBits(bitmap), bits);
    ASSERT_NE(copy.getVersion(), nullptr);
    EXPECT_NE(copy.getVersion(), fi.getVersion());
    EXPECT_STREQ(copy.getVersion(), "stand-in 0.1");
    FreeImageDesc assigned(false, "libkelp_no_such_image.so.3");
    assigned = fi;
    EXPECT_EQ(assigned.imageGetFileType("x.png", 0), 13);
    EXPECT_STREQ(assigned.getVersion(), "stand-in 0.1");
}

} // namespace
