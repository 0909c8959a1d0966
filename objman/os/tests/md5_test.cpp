// MD5 digests: the RFC 1321 vectors, input fed in chunks across block
// boundaries, the bit count's carry, and the context cleared at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "md5.h"

namespace {

std::string hex(const unsigned char digest[16]) {
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

std::string digestOf(const std::string& input) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(input.data()),
              unsigned(input.size()));
    unsigned char digest[16];
    MD5Final(digest, &context);
    return hex(digest);
}

TEST(MD5, ReferenceVectors) {
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Padding lengths around the 56-byte boundary of the last block
        // (digests from Python's hashlib).
        {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
        {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
        {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digestOf(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(MD5, ChunksGiveTheSameDigestAsOneCall) {
    std::vector<unsigned char> input(200);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<unsigned char>(i * 7 + 3);
    std::string whole = digestOf(std::string(input.begin(), input.end()));

    // 100 bytes split across the first block boundary (1, 63, 36), and every
    // two-chunk split of 200 bytes.
    std::vector<std::vector<unsigned>> splits = {{1, 63, 36}};
    for (unsigned first = 0; first <= 200; ++first)
        splits.push_back({first, 200 - first});
    for (const auto& split : splits) {
        unsigned total = 0;
        MD5Context context;
        MD5Init(&context);
        for (unsigned chunk : split) {
            MD5Update(&context, input.data() + total, chunk);
            total += chunk;
        }
        unsigned char digest[16];
        MD5Final(digest, &context);
        EXPECT_EQ(hex(digest), digestOf(std::string(input.begin(), input.begin() + total)))
            << split[0] << "+" << split[1];
        if (total == 200) {
            EXPECT_EQ(hex(digest), whole);
        }
    }
}

TEST(MD5, BitCountCarriesIntoTheHighWord) {
    MD5Context context;
    MD5Init(&context);
    context.count[0] = 0xFFFFFE00u; // 64 bytes short of the low word's end
    unsigned char block[64] = {};
    MD5Update(&context, block, sizeof block);
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 1u);
    MD5Update(&context, block, 8);
    EXPECT_EQ(context.count[0], 64u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST(MD5, FinalClearsTheWholeContext) {
    MD5Context context;
    MD5Init(&context);
    const unsigned char text[] = "some bytes left in the buffer";
    MD5Update(&context, text, sizeof text - 1);
    unsigned char digest[16];
    MD5Final(digest, &context);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&context);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof context),
              std::vector<unsigned char>(88, 0));
    // Initialised again, the context gives a fresh digest.
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    MD5Final(digest, &context);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
