#include "common/StringCipher.h"

#include "common/Base64.h"
#include "common/Digests.h"
#include "common/Rc4.h"

#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Vec(std::string_view s) {
    return {s.begin(), s.end()};
}

void PutLe32(std::vector<uint8_t>& block, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A mode-0 block with the given count field over the given units, with a
// correct checksum, enciphered under key: what a forger holding the key (or a
// corrupted store) could present.
std::vector<uint8_t> Rc4Block(const std::vector<uint8_t>& key, uint32_t count, size_t totalSize) {
    std::vector<uint8_t> plain(totalSize, 0);
    PutLe32(plain, 0, count);
    for (size_t i = 8; i < totalSize; i += 2) plain[i] = 'x';
    PutLe32(plain, 4, Checksum(plain));
    Rc4 rc4;
    EXPECT_TRUE(rc4.Init(key));
    std::vector<uint8_t> block(totalSize);
    EXPECT_TRUE(rc4.Crypt(plain.data(), block.data(), block.size()));
    return block;
}

}  // namespace

TEST(Rc4, PublishedVectorsAndKeyLimits) {
    Rc4 rc4;
    ASSERT_TRUE(rc4.Init(Vec("Key")));
    std::vector<uint8_t> out(9);
    ASSERT_TRUE(rc4.Crypt(reinterpret_cast<const uint8_t*>("Plaintext"), out.data(), out.size()));
    EXPECT_EQ(out, FromHex("bbf316e8d940af0ad3"));

    // RFC 6229, 40-bit key, first 16 keystream bytes.
    ASSERT_TRUE(rc4.Init(FromHex("0102030405")));
    std::vector<uint8_t> zeros(16, 0);
    ASSERT_TRUE(rc4.Crypt(zeros.data(), zeros.data(), zeros.size()));
    EXPECT_EQ(zeros, FromHex("b2396305f03dc027ccc3524a0a1118a8"));

    // An unkeyed state would XOR with zeros and pass the text through.
    EXPECT_FALSE(rc4.Init({}));
    EXPECT_FALSE(rc4.IsKeyed());
    uint8_t b = 0x41;
    EXPECT_FALSE(rc4.Crypt(&b, &b, 1));
    EXPECT_FALSE(rc4.Init(std::vector<uint8_t>(257, 1)));
    EXPECT_TRUE(rc4.Init(std::vector<uint8_t>(256, 1)));
}

// Expected blocks were produced by an independent Python implementation of
// the block layout (RC4, the register-walk checksum, '-'-padded Base64).
TEST(StringCipher, Mode0MatchesIndependentBlocks) {
    struct Case {
        std::string key;
        std::string text;
        std::string hex;
        std::string base64;
    } cases[] = {
        {"key", "abc", "0f6c34ed2f261f8d294b6a7b755d12fd", "D2w07S8mH40pS2p7dV0S/Q--"},
        {"key", "", "0a6c34edc0efb498484b", "Cmw07cDvtJhISw--"},
        // Bytes >= 0x80 stand as units 0x00C3 and so on.
        {"secret key", "\xC3\xA9t\xC3\xA9", "6ae9a4fcb4a337a3aa6cf7bd92e53f3e0ab9899e",
         "aumk/LSjN6OqbPe9kuU/Pgq5iZ4-"},
    };
    for (const Case& c : cases) {
        StringCipher enc(Vec(c.key), 0);
        enc.Encrypt(c.text);
        EXPECT_EQ(enc.GetEncrypted(), FromHex(c.hex)) << c.text;
        EXPECT_EQ(enc.GetEncryptedBase64(), c.base64);

        StringCipher dec(Vec(c.key), 0);
        ASSERT_TRUE(dec.DecryptBase64(c.base64)) << c.text;
        EXPECT_EQ(dec.GetDecryptedText(), c.text);
    }
    EXPECT_EQ(FromHex(cases[1].hex).size(), 10u);
}

TEST(StringCipher, Mode0RefusesMalformedBlocks) {
    const auto key = Vec("key");
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
    } cases[] = {
        {"count 3 in a 12-byte block", Rc4Block(key, 3, 12)},
        {"count 0", Rc4Block(key, 0, 8)},
        // 2 x 0x80000002 + 8 wraps to 12 in 32 bits.
        {"count that wraps in 32 bits", Rc4Block(key, 0x80000002u, 12)},
        {"shorter than a header", std::vector<uint8_t>(7, 0)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        StringCipher dec(key, 0);
        EXPECT_FALSE(dec.Decrypt(c.block)) << c.what;
        EXPECT_TRUE(dec.GetDecryptedText().empty()) << c.what;
    }
    // The helper itself makes acceptable blocks.
    StringCipher ok(key, 0);
    EXPECT_TRUE(ok.Decrypt(Rc4Block(key, 2, 12)));
    EXPECT_EQ(ok.GetDecryptedText(), "x");

    StringCipher enc(key, 0);
    enc.Encrypt("abc");
    for (size_t bit : {32u, 39u}) {  // inside the checksum field
        auto block = enc.GetEncrypted();
        block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        StringCipher dec(key, 0);
        EXPECT_FALSE(dec.Decrypt(block)) << bit;
    }
    StringCipher wrongKey(Vec("kez"), 0);
    EXPECT_FALSE(wrongKey.Decrypt(enc.GetEncrypted()));
}

TEST(StringCipher, Mode1ReadsIndependentBlockAndRoundTrips) {
    // Python: tag = HMAC(SHA-256(key), IV 00..0f || count || AES-CTR text).
    const std::string block =
        "FzXpG0Y+Qz6zxYtED0ROMAKkB3icWUJtYUfCf8yYBtUAAQIDBAUGBwgJCgsMDQ4PMwAAAGcmJKKZWG3aHZPwKpGkAlgb1vNY8FgoiDx+"
        "OLcfevCd5I+uuB5z9Na9nlIdmgklqF0naA--";
    StringCipher dec(Vec("session key"), 1);
    ASSERT_TRUE(dec.DecryptBase64(block));
    EXPECT_EQ(dec.GetDecryptedText(), "<SESSION>remote desktop params 0123456789</SESSION>");

    for (const std::string& text : {std::string(), std::string("a"), std::string(100, '\xFF'),
                                    std::string("with\0nul", 8)}) {
        StringCipher enc(Vec("k"), 1);
        enc.Encrypt(text);
        ASSERT_EQ(enc.GetEncrypted().size(), 52 + text.size());
        StringCipher back(Vec("k"), 1);
        ASSERT_TRUE(back.DecryptBase64(enc.GetEncryptedBase64()));
        EXPECT_EQ(back.GetDecryptedText(), text);
    }

    StringCipher a(Vec("k"), 1);
    StringCipher b(Vec("k"), 1);
    a.Encrypt("same text");
    b.Encrypt("same text");
    EXPECT_NE(a.GetEncrypted(), b.GetEncrypted()) << "every block has a fresh IV";
}

TEST(StringCipher, Mode1RefusesForgedBlocks) {
    const auto key = Vec("k");
    StringCipher enc(key, 1);
    enc.Encrypt("payload");
    const auto good = enc.GetEncrypted();

    // A block with a correct tag but a count that does not match its size.
    auto badCount = good;
    badCount.push_back(0);
    const auto aesKey = *Sha256(key);
    const auto tag = *HmacSha256(std::span<const uint8_t>(badCount).subspan(32), aesKey);
    std::memcpy(badCount.data(), tag.data(), tag.size());

    auto lastByte = good;
    lastByte.at(51 + std::strlen("payload")) ^= 0x80;
    // Every part of the tag counts, not only its first byte; so do the IV
    // and the count it covers.
    auto changedAt = [&](size_t pos) {
        auto block = good;
        block.at(pos) ^= 0x01;
        return block;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
    } cases[] = {
        {"51 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 51)},
        {"last byte changed", lastByte},
        {"first tag byte changed", changedAt(0)},
        {"middle tag byte changed", changedAt(15)},
        {"last tag byte changed", changedAt(31)},
        {"IV changed", changedAt(40)},
        {"count changed", changedAt(48)},
        {"count does not match", badCount},
    };
    for (const Case& c : cases) {
        StringCipher dec(key, 1);
        EXPECT_FALSE(dec.Decrypt(c.block)) << c.what;
    }
    StringCipher wrongKey(Vec("K"), 1);
    EXPECT_FALSE(wrongKey.Decrypt(good));
}

TEST(StringCipher, FailedDecryptionKeepsEarlierText) {
    StringCipher enc(Vec("key"), 0);
    enc.Encrypt("first");
    StringCipher dec(Vec("key"), 0);
    ASSERT_TRUE(dec.Decrypt(enc.GetEncrypted()));
    EXPECT_FALSE(dec.Decrypt(std::vector<uint8_t>(12, 0x33)));
    EXPECT_EQ(dec.GetDecryptedText(), "first");
}

TEST(StringCipher, EqualsPaddingOnlyWorksWithoutPadding) {
    // The dialect ends data at '-'; '=' padding leaves the last group open.
    StringCipher dec(Vec("key"), 0);
    EXPECT_FALSE(dec.DecryptBase64("D2w07S8mH40pS2p7dV0S/Q=="));
    EXPECT_TRUE(dec.DecryptBase64("D2w07S8mH40pS2p7dV0S/Q--"));
    // A 12-byte block (one-character text) has no padding either way.
    StringCipher enc(Vec("key"), 0);
    enc.Encrypt("z");
    const std::string text = enc.GetEncryptedBase64();
    ASSERT_EQ(text.find('-'), std::string::npos);
    StringCipher again(Vec("key"), 0);
    EXPECT_TRUE(again.DecryptBase64(text));
}

TEST(StringCipher, ConstructorRefusesUnusableKeysAndModes) {
    EXPECT_THROW(StringCipher({}, 0), std::invalid_argument);
    EXPECT_THROW(StringCipher(std::vector<uint8_t>(257, 1), 0), std::invalid_argument);
    EXPECT_THROW(StringCipher(Vec("k"), 2), std::invalid_argument);
    EXPECT_NO_THROW(StringCipher({}, 1));

    StringCipher unkeyed{Rc4()};
    EXPECT_THROW(unkeyed.Encrypt("x"), std::runtime_error);
    EXPECT_TRUE(unkeyed.GetEncrypted().empty());
    EXPECT_FALSE(unkeyed.Decrypt(std::vector<uint8_t>(10, 0)));
}

// Values for the default settings texts, computed with Python: MD5 of the
// first text; HMAC-SHA256(key = its upper-case hex, message = second text).
TEST(StringCipher, SettingsKeyDerivation) {
    EXPECT_EQ(SettingsKeyDigest(), (std::array<uint8_t, 16>{0x88, 0x5a, 0x20, 0xf0, 0xbb, 0xa4, 0x5a, 0x3a, 0xaf,
                                                            0x0f, 0x5f, 0x54, 0xe6, 0x4f, 0x46, 0xdc}));
    const auto key = SettingsRc4Key();
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()),
              FromHex("b0810a5cf1bf4c3bc9eb2e622fa7e362a8e7819d038eb8232ce947df90dcb9fd"));

    // The stored key goes through a caller-keyed RC4 state.
    Rc4 rc4;
    ASSERT_TRUE(rc4.Init(key));
    StringCipher enc(rc4);
    enc.Encrypt("authorization-key");
    StringCipher dec(key, 0);
    ASSERT_TRUE(dec.DecryptBase64(enc.GetEncryptedBase64()));
    EXPECT_EQ(dec.GetDecryptedText(), "authorization-key");
}
