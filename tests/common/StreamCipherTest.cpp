#include "common/StreamCipher.h"

#include "common/Digests.h"

#include "tests/support/HexBytes.h"
#include "tests/support/StdoutLogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Range(size_t n, int first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + static_cast<int>(i));
    return v;
}

// The fixed test inputs: IV F0..FF, key 01.., plaintext (7i + 3) mod 256.
const std::vector<uint8_t> kIv = Range(16, 0xF0);

std::vector<uint8_t> Plain(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace

// Expected bytes were produced with Python's cryptography package: AES-ECB of
// the IV with block number k XORed into its first eight bytes (little-endian),
// the tag as hmac.new(key, ciphertext, sha256).
TEST(StreamCipher, MatchesIndependentCounterMode) {
    struct Case {
        size_t keyLength;
        const char* oneCall;
        const char* twoCalls;
        const char* tag;
    } cases[] = {
        {16, "4c56813262aaab43655cb39cf1f818e13d6db5e085b3bcb40c0cac3de02f39d003a788e92d4bd8eb",
         "4c56813262aaab43655cb39cf1f818e13d6db5e06fdbe4b579ff6c3f5c95370d29f39de3ddbe9aa1",
         "1726f05638607b30469c2ad2407af5221fa17fa6f51365221f2b80f615f42aeb"},
        {24, "baaa69e074b27171fc8aacd171f2a263fbdbdae229909bc47c3f698b45edf53ec0b975204d0da64d",
         "baaa69e074b27171fc8aacd171f2a263fbdbdae2acc5197c19b91299fc5ac7d509f497374d369dd8",
         "5d2a6b82f46dcecdd9794e3097fa400da1bd600131d066ca3135833e0a0c31e0"},
        {32, "adcd969b6645d30b58b6260b4044b278327a74e869c1248819000da4c574d5947e157a7efbccab9a",
         "adcd969b6645d30b58b6260b4044b278327a74e812691622af781f4e047e539d9394be465de8811b",
         "db93ff8a11a5184ea9b63b8619c691b9f7501a88b8ae827b876dec6068b7ff5d"},
    };
    const auto plain = Plain(40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyLength);
        const auto key = Range(c.keyLength, 1);

        StreamCipher one(kIv.data(), key.data(), key.size(), false);
        std::vector<uint8_t> out(40);
        ASSERT_TRUE(one.Transform(plain.data(), 40, out.data()));
        EXPECT_EQ(out, FromHex(c.oneCall));

        // Each call starts on a fresh block: 20 + 20 bytes use counters 0, 1, 2, 3.
        StreamCipher two(kIv.data(), key.data(), key.size(), false);
        ASSERT_TRUE(two.Transform(plain.data(), 20, out.data()));
        ASSERT_TRUE(two.Transform(plain.data() + 20, 20, out.data() + 20));
        EXPECT_EQ(out, FromHex(c.twoCalls));

        StreamCipher tagged(kIv.data(), key.data(), key.size(), true);
        std::vector<uint8_t> sealed(72);
        size_t length = 0;
        ASSERT_TRUE(tagged.EncryptData(plain.data(), 40, sealed.data(), sealed.size(), length));
        ASSERT_EQ(length, 72u);
        EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 40), FromHex(c.oneCall));
        EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 40, sealed.end()), FromHex(c.tag));
    }
}

TEST(StreamCipher, CounterIsXoredIntoTheIv) {
    // Zero IV and key: block k is AES-256-ECB of k in the first byte.
    const std::vector<uint8_t> zeros(32, 0);
    StreamCipher zero(zeros.data(), zeros.data(), 32, false);
    std::vector<uint8_t> ks(32);
    ASSERT_TRUE(zero.Transform(zeros.data(), 32, ks.data()));
    EXPECT_EQ(ks, FromHex("dc95c078a2408989ad48a214928420875275f3d86b4fb8684593133ebfa53cd3"));

    // With all-ones counter bytes an adding counter would carry; XOR must not
    // (Python, as above).
    std::vector<uint8_t> iv(8, 0xFF);
    for (uint8_t i = 0; i < 8; ++i) iv.push_back(i);
    const auto key = Range(32, 1);
    StreamCipher c(iv.data(), key.data(), key.size(), false);
    std::vector<uint8_t> out(48);
    ASSERT_TRUE(c.Transform(zeros.data(), 32, out.data()));
    ASSERT_TRUE(c.Transform(zeros.data(), 16, out.data() + 32));
    EXPECT_EQ(out, FromHex("609c15ee735e014c3f2ffb068be60112cf22229138d4ffce2d887db3ac54cc89"
                           "febe056ea3ca17fb2df596290083f24b"));
}

// Long calls are enciphered in batches; splitting a call at a block boundary
// must give the same bytes as one call.
TEST(StreamCipher, LongCallsMatchBlockAlignedPieces) {
    const auto key = Range(32, 9);
    std::vector<uint8_t> plain(200003);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i ^ (i >> 8));
    StreamCipher whole(kIv.data(), key.data(), key.size(), false);
    StreamCipher pieces(kIv.data(), key.data(), key.size(), false);
    std::vector<uint8_t> a(plain.size());
    std::vector<uint8_t> b(plain.size());
    ASSERT_TRUE(whole.Transform(plain.data(), plain.size(), a.data()));
    size_t pos = 0;
    for (size_t piece : {size_t{16}, size_t{65536}, size_t{4096 * 16 + 48}, size_t{1600}}) {
        ASSERT_TRUE(pieces.Transform(plain.data() + pos, piece, b.data() + pos));
        pos += piece;
    }
    ASSERT_TRUE(pieces.Transform(plain.data() + pos, plain.size() - pos, b.data() + pos));
    EXPECT_EQ(a, b);
    // And in place.
    StreamCipher inPlace(kIv.data(), key.data(), key.size(), false);
    auto c = plain;
    ASSERT_TRUE(inPlace.Transform(c.data(), c.size(), c.data()));
    EXPECT_EQ(c, a);
}

TEST(StreamCipher, TaggedRoundTripForEveryKeySize) {
    for (size_t keyLength : {16, 24, 32}) {
        const auto key = Range(keyLength, 0x30);
        StreamCipher sender(kIv.data(), key.data(), key.size(), true);
        StreamCipher receiver(kIv.data(), key.data(), key.size(), true);
        for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{70000}}) {
            const auto plain = Plain(n);
            std::vector<uint8_t> sealed(n + 32);
            std::vector<uint8_t> opened(n);
            size_t sealedLength = 0;
            size_t openedLength = 0;
            ASSERT_TRUE(sender.EncryptData(plain.data(), n, sealed.data(), sealed.size(), sealedLength));
            ASSERT_EQ(sealedLength, n + 32);
            ASSERT_TRUE(receiver.DecryptData(sealed.data(), sealedLength, opened.data(), opened.size(), openedLength));
            ASSERT_EQ(openedLength, n);
            EXPECT_EQ(opened, plain) << keyLength << " " << n;
        }
    }
}

TEST(StreamCipher, TamperedMessagesAreRefusedWithoutAdvancing) {
    const auto key = Range(32, 0x40);
    StreamCipher sender(kIv.data(), key.data(), key.size(), true);
    StreamCipher receiver(kIv.data(), key.data(), key.size(), true);
    const auto plain = Plain(50);
    std::vector<uint8_t> sealed(82);
    size_t length = 0;
    ASSERT_TRUE(sender.EncryptData(plain.data(), 50, sealed.data(), sealed.size(), length));

    for (size_t pos : {size_t{0}, size_t{49}, size_t{50}, size_t{81}}) {
        auto forged = sealed;
        forged[pos] ^= 0x01;
        std::vector<uint8_t> out(50, 0xEE);
        size_t outLength = 12345;
        StdoutLogCapture log;
        EXPECT_FALSE(receiver.DecryptData(forged.data(), forged.size(), out.data(), out.size(), outLength));
        EXPECT_NE(log.Text().find("Invalid stream signature..."), std::string::npos);
        EXPECT_EQ(outLength, 12345u);
        EXPECT_EQ(out, std::vector<uint8_t>(50, 0xEE)) << "nothing is deciphered";
    }
    // The refusals did not move the receiver: the genuine message still opens.
    std::vector<uint8_t> out(50);
    size_t outLength = 0;
    ASSERT_TRUE(receiver.DecryptData(sealed.data(), sealed.size(), out.data(), out.size(), outLength));
    EXPECT_EQ(out, plain);
}

TEST(StreamCipher, RefusesBadSizes) {
    const auto key = Range(16, 2);
    StreamCipher tagged(kIv.data(), key.data(), key.size(), true);
    StreamCipher plainCipher(kIv.data(), key.data(), key.size(), false);
    std::vector<uint8_t> in(100, 0x11);
    std::vector<uint8_t> out(100, 0x22);
    const size_t untouched = 777;

    struct Case {
        const char* what;
        StreamCipher* cipher;
        bool encrypt;
        size_t n;
        size_t capacity;
    } cases[] = {
        {"encrypt nothing", &tagged, true, 0, 100},
        {"encrypt without room for the tag", &tagged, true, 10, 41},
        {"encrypt untagged into a short buffer", &plainCipher, true, 10, 9},
        {"decrypt nothing", &tagged, false, 0, 100},
        {"decrypt shorter than a tag", &tagged, false, 31, 100},
        {"decrypt more than fits", &tagged, false, 43, 10},
        {"decrypt untagged nothing", &plainCipher, false, 0, 100},
        {"decrypt untagged more than fits", &plainCipher, false, 11, 10},
    };
    for (const Case& c : cases) {
        size_t outLength = untouched;
        StdoutLogCapture log;
        const bool ok = c.encrypt ? c.cipher->EncryptData(in.data(), c.n, out.data(), c.capacity, outLength)
                                  : c.cipher->DecryptData(in.data(), c.n, out.data(), c.capacity, outLength);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_NE(log.Text().find("Invalid data..."), std::string::npos) << c.what;
        EXPECT_EQ(outLength, untouched) << c.what;
        EXPECT_EQ(out, std::vector<uint8_t>(100, 0x22)) << c.what;
    }
}

TEST(StreamCipher, BareTagOpensToNothing) {
    const auto key = Range(32, 3);
    StreamCipher receiver(kIv.data(), key.data(), key.size(), true);
    const auto tag = HmacSha256({}, key);
    ASSERT_TRUE(tag.has_value());
    uint8_t out[1] = {0};
    size_t outLength = 99;
    EXPECT_TRUE(receiver.DecryptData(tag->data(), tag->size(), out, 0, outLength));
    EXPECT_EQ(outLength, 0u);
}

TEST(StreamCipher, KeyLengthsAndReset) {
    const std::vector<uint8_t> key(40, 1);
    for (size_t bad : {0, 1, 15, 17, 20, 31, 33, 40}) {
        try {
            StreamCipher c(kIv.data(), key.data(), bad, true);
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported key length...");
        }
    }
    StreamCipher c(kIv.data(), key.data(), 32, true);
    c.Reset();
    uint8_t buf[64] = {};
    size_t length = 5;
    EXPECT_FALSE(c.Transform(buf, 16, buf));
    EXPECT_FALSE(c.EncryptData(buf, 16, buf, sizeof buf, length));
    EXPECT_FALSE(c.DecryptData(buf, 48, buf, sizeof buf, length));
    EXPECT_EQ(length, 5u);
}
