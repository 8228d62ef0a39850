#include "common/Digests.h"

#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

}  // namespace

// Expected values beyond the first three were computed with an independent
// Python implementation of the same register walk (table, sign extension,
// four trailing zeros, no final inversion).
TEST(Checksum, MatchesKnownValues) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    struct Case {
        std::vector<uint8_t> data;
        uint32_t expected;
    } cases[] = {
        {Bytes({'a', 'b', 'c'}), 0x6953736Bu},
        {{}, 0x53F2F62Du},
        {Bytes({0x80}), 0xED2CAE6Eu},
        // A byte >= 0x80 after the first one: only a sign extension that
        // spreads into the bits of earlier bytes gives this value.
        {Bytes({0x01, 0x80}), 0x7D6087AAu},
        {Bytes({'a', 0xFF, 0x7F, 0x00, 0x80, 'z'}), 0x2A118A1Au},
        {all, 0x100D5DF5u},
        {std::vector<uint8_t>(fox.begin(), fox.end()), 0x269358BBu},
    };
    for (const Case& c : cases) EXPECT_EQ(Checksum(c.data), c.expected) << ::testing::PrintToString(c.data);
}

TEST(Checksum, ExcludedRangesCountAsZeroBytes) {
    const auto record = Bytes({1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD});
    const ExcludedRange field[] = {{4, 8}};
    EXPECT_EQ(RangeChecksum(record, field), 0x56784908u);
    EXPECT_EQ(RangeChecksum(record, field), Checksum(Bytes({1, 2, 3, 4, 0, 0, 0, 0})));

    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x70 + i);
    auto zeroed = data;
    std::fill(zeroed.begin() + 2, zeroed.begin() + 5, 0);
    std::fill(zeroed.begin() + 30, zeroed.end(), 0);
    // Two ranges, the second running past the end of the data: only bytes
    // inside the data are zeroed, nothing beyond it is read.
    const ExcludedRange two[] = {{2, 5}, {30, 1000}};
    EXPECT_EQ(RangeChecksum(data, two), Checksum(zeroed));
    const ExcludedRange empty[] = {{7, 7}};
    EXPECT_EQ(RangeChecksum(data, empty), Checksum(data));
}

TEST(Digests, Md5AndSha256KnownValues) {
    EXPECT_EQ(ToHexLower(*Md5(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ToHexLower(*Md5(AsBytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ToHexLower(*Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ToHexLower(*Sha256(AsBytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digests, HmacSha256MatchesRfc4231) {
    const std::vector<uint8_t> longKey(131, 0xAA);
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        std::string expected;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0B), FromHex("4869205468657265"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {FromHex("4a656665"), FromHex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xAA), std::vector<uint8_t>(50, 0xDD),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xCD),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {longKey, FromHex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579"
                          "204669727374"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // Empty key, computed with Python's hmac module.
        {{}, Bytes({'a', 'b', 'c'}), "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
    };
    for (const Case& c : cases) {
        const auto mac = HmacSha256(c.data, c.key);
        ASSERT_TRUE(mac.has_value());
        EXPECT_EQ(ToHexLower(*mac), c.expected);
    }
}

TEST(Digests, HmacSha256FeedsExcludedRangesAsZeros) {
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const ExcludedRange ranges[] = {{4, 8}, {30, 40}};
    const auto key = Bytes({'k'});
    const auto mac = HmacSha256(data, key, ranges);
    ASSERT_TRUE(mac.has_value());
    // Python: hmac.new(b'k', data with [4,8) and [30,40) zeroed, sha256).
    EXPECT_EQ(ToHexLower(*mac), "98006b476c35b44f94d71951505710e8f196ee1cdf67824cbd75cb60a157ba40");
    // The excluded bytes really do not matter.
    auto other = data;
    other[5] = 0xEE;
    other[39] = 0x01;
    EXPECT_EQ(*HmacSha256(other, key, ranges), *mac);
}

TEST(Digests, Pbkdf2KnownValuesAndLimits) {
    const auto salt = AsBytes("salt");
    EXPECT_EQ(ToHexLower(Pbkdf2("password", salt, 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(ToHexLower(Pbkdf2("password", salt, 4096, 32)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    EXPECT_EQ(ToHexLower(Pbkdf2("passwordPASSWORDpassword", AsBytes("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 40)),
              "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
    // Empty password and salt (Python hashlib).
    EXPECT_EQ(ToHexLower(Pbkdf2("", {}, 1, 16)), "f7ce0b653d2d72a4108cf5abe912ffdd");
    // Zero rounds is taken as one round rather than refused.
    EXPECT_EQ(Pbkdf2("password", salt, 0, 32), Pbkdf2("password", salt, 1, 32));
    EXPECT_TRUE(Pbkdf2("password", salt, 1, 0).empty());
    EXPECT_THROW(Pbkdf2("password", salt, 1, -1), std::length_error);
}

// The round loop on copied HMAC states gives OpenSSL's bytes for every
// shape of input: keys longer than a SHA-256 block are hashed first, salts
// may be empty, outputs may end inside a block and span several.
TEST(Digests, Pbkdf2MatchesOpenSsl) {
    struct Case {
        size_t passwordSize;
        size_t saltSize;
        uint32_t rounds;
        int outSize;
    };
    const Case cases[] = {{0, 0, 1, 32},   {8, 4, 2, 32},    {64, 16, 3, 33},  {65, 16, 7, 64},
                          {200, 1, 256, 100}, {32, 64, 512, 32}, {12, 8, 20000, 16}, {1, 0, 5, 97}};
    for (const auto& c : cases) {
        std::vector<uint8_t> password(c.passwordSize);
        std::vector<uint8_t> salt(c.saltSize);
        for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<uint8_t>(i * 7 + 3);
        for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 13 + 1);
        std::vector<uint8_t> expected(static_cast<size_t>(c.outSize));
        static const uint8_t kNothing = 0;
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kNothing : password.data()),
                                    static_cast<int>(password.size()), salt.empty() ? &kNothing : salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.rounds), EVP_sha256(),
                                    c.outSize, expected.data()),
                  1);
        EXPECT_EQ(Pbkdf2(password, salt, c.rounds, c.outSize), expected)
            << c.passwordSize << " " << c.saltSize << " " << c.rounds << " " << c.outSize;
    }
}

TEST(Digests, ConstantTimeCompare) {
    const auto a = Bytes({1, 2, 3, 4, 5});
    const auto b = Bytes({1, 2, 3, 4, 6});
    EXPECT_EQ(ConstantTimeCompare(a.data(), b.data(), 0), 0);
    EXPECT_EQ(ConstantTimeCompare(a.data(), b.data(), 4), 0);
    EXPECT_NE(ConstantTimeCompare(a.data(), b.data(), 5), 0);
    EXPECT_TRUE(ConstantTimeEquals(a.data(), b.data(), 4));
    EXPECT_FALSE(ConstantTimeEquals(a.data(), b.data(), 5));
    const auto c = Bytes({0x81, 2, 3, 4, 5});
    EXPECT_FALSE(ConstantTimeEquals(a.data(), c.data(), 5));
}
