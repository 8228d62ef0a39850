/*
 * Checks the bytes that PacketEncoder produces by building the expected frame separately, with the
 * codec fixtures, and comparing the two. Tests build a fresh FakeCodecOwner and encoder for each
 * scenario, so numbering restarts at 0. The encoder consults the owner for the SessionStart
 * attempt count and adds sent image bytes to it. Sequence numbers advance with every successful
 * encode, so the order and number of Encode calls decide the numbers expected later in a test.
 */
#include "session/codec/PacketEncoder.h"

#include "common/StreamCipher.h"
#include "tests/session/codec/CodecFixtures.h"
#include "tests/support/FakeCodecOwner.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace codec_fixture;

namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros need a void function. After a failed encode the
// caller still gets whatever is in out, and its own comparison reports the rest.
std::vector<uint8_t> Encode(PacketEncoder& encoder, uint32_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(encoder.EncodePacket(type, payload.data(), payload.size(), out));
    return out;
}

// Repetitive text that deflates well. Whole 52-byte lines are appended until n is reached, then
// the excess is cut: n = 100 takes two lines, 104 bytes, and drops 4.
std::vector<uint8_t> DesktopText(size_t n)
{
    const std::string line = "drwxr-xr-x  2 user user 4096 Dec 17 04:21 Documents\n";
    std::vector<uint8_t> v;
    while (v.size() < n) v.insert(v.end(), line.begin(), line.end());
    v.resize(n);
    return v;
}

const std::vector<uint8_t> kIv(16, 0x42);
const std::vector<uint8_t> kAesKey(32, 0x17);

// Each call starts from the same IV and key, so two ciphers made here stay in step as long as they
// process the same packets in the same order.
std::unique_ptr<StreamCipher> MakeCipher(bool withTag)
{
    return std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), kAesKey.size(), withTag);
}

}  // namespace

TEST(PacketEncoderTest, Md5FormMatchesAFrameBuiltByHand)
{
    FakeCodecOwner owner;
    PacketEncoder encoder(owner);
    const auto first = Text("hello viewer");
    const auto second = Text("x");
    EXPECT_EQ(Encode(encoder, 7, first), Frame(7, 0, first).Build());
    EXPECT_EQ(Encode(encoder, 0x80000001, second), Frame(0x80000001, 1, second).Build());
    // An empty payload is valid: it still yields a frame and uses up number 2.
    EXPECT_EQ(Encode(encoder, 9, {}), Frame(9, 2, {}).Build());
    EXPECT_EQ(encoder.GetSendSequence(), 3u);
}

TEST(PacketEncoderTest, CompressesFrom33BytesWithTheSameBytesAsCompress2)
{
    FakeCodecOwner owner;
    PacketEncoder encoder(owner);
    struct Case {
        size_t size;
        uint32_t level;
        bool compressed;
    };
    // 32 is the largest size sent as is and 33 the smallest compressed. Level 0 makes zlib store
    // without shrinking, yet the packet still counts as compressed.
    const Case cases[] = {{32, 4, false}, {33, 4, true}, {65536, 4, true}, {65536, 9, true},
                          {5000, 1, true}, {5000, 0, true}, {70000, 4, true}};
    // Runs across all cases because they share one encoder; changing the level does not restart
    // the numbering.
    uint32_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at level " << c.level);
        // 33 distinct bytes do not shrink: the flag is still set.
        std::vector<uint8_t> data = c.size == 33 ? std::vector<uint8_t>(33) : DesktopText(c.size);
        if (c.size == 33) {
            // 37 is odd, so the products stay distinct modulo 256 and zlib finds no repeats. For
            // example, i = 7 gives 270, stored as 14.
            for (size_t i = 0; i < 33; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        encoder.SetCompressionLevel(c.level);
        const auto sent = c.compressed ? Compress(data, static_cast<int>(c.level)) : data;
        const auto frame = Encode(encoder, 5, data);
        Frame expected(5, sequence++, sent);
        expected.Original(static_cast<uint32_t>(c.size));
        if (c.compressed) expected.Compressed();
        EXPECT_EQ(frame, expected.Build());
        if (c.size == 33) {
            // Proves that the encoder sends the longer zlib output instead of falling back to the
            // raw bytes.
            EXPECT_GT(sent.size(), 33u);
        }
    }
}

// The tagged frame a peer expects, around the 16 random bytes the encoder chose.
std::vector<uint8_t> ExpectedTagged(const std::vector<uint8_t>& frame, uint32_t type, uint32_t sequence,
                                    const std::vector<uint8_t>& payload, const std::vector<uint8_t>& key)
{
    auto expected = Frame(type, sequence, payload).Tagged(key).Build();
    // Too short to hold bytes 20 to 35. Returning here avoids reading past the end and leaves the
    // caller's comparison to fail.
    if (frame.size() < 36) return expected;
    std::copy(frame.begin() + 20, frame.begin() + 36, expected.begin() + 20);
    // Must follow the copy, which changed header bytes, and precede the HMAC, which covers the
    // sealed header too.
    SealHeader(expected);
    // The tag is computed over the whole frame with its own 32-byte field, 40 to 71, set to zero.
    std::fill(expected.begin() + 40, expected.begin() + 72, 0);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), expected.data(), expected.size(), expected.data() + 40,
         &len);
    return expected;
}

TEST(PacketEncoderTest, TaggedFormAfterKeysButAuthStage1KeepsMd5)
{
    FakeCodecOwner owner;
    PacketEncoder encoder(owner);
    const std::vector<uint8_t> salt = {1, 2, 3, 4};
    encoder.SetHmacKey("server secret", salt, 0);  // 0 rounds derive like 1
    const auto key = DeriveKey("server secret", salt, 1);

    const auto payload = Text("<OK/>");
    const auto frame = Encode(encoder, 0x80000003, payload);
    // The tagged header takes 72 bytes against 40 in the MD5 form; the 5-byte payload stays
    // uncompressed, giving 77.
    ASSERT_EQ(frame.size(), 72 + payload.size());
    EXPECT_EQ(GetLe32(frame, 16), 0x80000000u);
    EXPECT_EQ(frame, ExpectedTagged(frame, 0x80000003, 0, payload, key));

    const auto again = Encode(encoder, 0x80000003, payload);
    // ExpectedTagged copies the random bytes from the frame under test, so it cannot notice
    // repeated ones; this comparison does.
    EXPECT_NE(std::vector<uint8_t>(again.begin() + 20, again.begin() + 36),
              std::vector<uint8_t>(frame.begin() + 20, frame.begin() + 36));

    // Type 0x80000002 keeps the MD5 form even with a key set, and both forms draw on the same
    // counter: this is number 2.
    EXPECT_EQ(Encode(encoder, 0x80000002, payload), Frame(0x80000002, 2, payload).Build());

    // A later key replaces the first; an empty secret and salt still give one.
    encoder.SetHmacKey("", {}, 1);
    const auto replaced = Encode(encoder, 4, payload);
    EXPECT_EQ(replaced, ExpectedTagged(replaced, 4, 3, payload, DeriveKey("", {}, 1)));
}

TEST(PacketEncoderTest, EnciphersWholePacketsExceptEarlySessionStartReplies)
{
    for (const bool withTag : {true, false}) {
        SCOPED_TRACE(withTag ? "cipher with tags" : "cipher without tags");
        FakeCodecOwner owner;
        PacketEncoder encoder(owner);
        encoder.SetCipherMode(3);
        encoder.SetCipher(MakeCipher(withTag));
        auto mirror = MakeCipher(withTag);  // the viewer's receiving cipher

        const auto payload = DesktopText(3000);
        // No level was set, so this also pins the encoder's starting level to 4.
        const auto plainFrame = Frame(7, 0, Compress(payload, 4)).Original(3000).Compressed().Build();
        const auto frame = Encode(encoder, 7, payload);
        ASSERT_EQ(frame.size(), plainFrame.size() + 32);
        std::vector<uint8_t> deciphered(frame.size());
        size_t n = 0;
        // Without tags the last 32 bytes are zero filler, not ciphertext, so the mirror is given
        // the frame without them; otherwise it would decipher them as data.
        ASSERT_TRUE(mirror->DecryptData(frame.data(), withTag ? frame.size() : plainFrame.size(), deciphered.data(),
                                        deciphered.size(), n));
        deciphered.resize(n);
        EXPECT_EQ(deciphered, plainFrame);
        if (!withTag) {
            EXPECT_EQ(std::vector<uint8_t>(frame.end() - 32, frame.end()), std::vector<uint8_t>(32, 0));
        }

        // The SessionStart reply leaves in the clear while at most one password was tried.
        const auto reply = Text("<FAILED/><WRONG_PASSWORD/>");
        for (uint32_t attempts : {0u, 1u}) {
            owner.sessionStartAttempts = attempts;
            // The reply is 26 bytes, below the compression limit, so sizes alone tell the cases
            // apart: 66 in the clear, 98 enciphered. The owner's count is changed between calls
            // and takes effect on the next packet.
            EXPECT_EQ(Encode(encoder, 0x80000004, reply).size(), 40 + reply.size());
        }
        owner.sessionStartAttempts = 2;
        EXPECT_EQ(Encode(encoder, 0x80000004, reply).size(), 40 + reply.size() + 32);
    }
}

TEST(PacketEncoderTest, RefusalsSendNothingAndSpendNoSequenceNumber)
{
    struct Case {
        const char* name;
        uint32_t mode;
        bool cipher;
        uint32_t level;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"mode 4 refuses to send", 4, true, 4, {"Error encoding packet."}},
        {"mode 1 without a cipher", 1, false, 4, {"Error encoding packet."}},
        {"invalid zlib level", 0, false, 10,
         {"Compress2 Z_STREAM_ERROR. CompressionLevel = 10", "Compression Error: true", "Error encoding packet."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCodecOwner owner;
        PacketEncoder encoder(owner);
        encoder.SetCipherMode(c.mode);
        if (c.cipher) encoder.SetCipher(MakeCipher(true));
        encoder.SetCompressionLevel(c.level);
        // Above 32 bytes, so the invalid level really reaches zlib; the setter itself reports
        // nothing.
        const auto payload = DesktopText(100);
        // Starts non-empty to show that a refusal clears the caller's buffer.
        std::vector<uint8_t> out = {1};
        LogCapture log;
        EXPECT_FALSE(encoder.EncodePacket(1, payload.data(), payload.size(), out));
        EXPECT_TRUE(out.empty());
        for (const auto& line : c.lines) {
            EXPECT_TRUE(log.Contains(line)) << line;
        }
        EXPECT_EQ(encoder.GetSendSequence(), 0u);
        // The refused packet has type 1, the type that is counted, so zero here means that a
        // failure adds nothing.
        EXPECT_EQ(owner.imageBytesInFlight, 0u);
        // Back to a working set-up, the next packet carries number 0.
        encoder.SetCipherMode(0);
        encoder.SetCompressionLevel(4);
        const auto frame = Encode(encoder, 3, Text("ok"));
        // Mode 0 sends in the clear even where a cipher is still installed, so the sequence number
        // can be read directly at offset 12.
        EXPECT_EQ(GetLe32(frame, 12), 0u);
    }
}

TEST(PacketEncoderTest, ImagePacketsCountTheirPayloadAsSent)
{
    FakeCodecOwner owner;
    PacketEncoder encoder(owner);
    const auto image = DesktopText(20000);
    const auto frame = Encode(encoder, 1, image);
    // The count grows by the compressed size, not by the 20000 bytes passed in.
    EXPECT_EQ(owner.imageBytesInFlight, Compress(image, 4).size());
    Encode(encoder, 2, image);
    EXPECT_EQ(owner.imageBytesInFlight, Compress(image, 4).size()) << "only type 1 counts";
    Encode(encoder, 1, Text("tiny"));
    // "tiny" is too short to compress, so it adds its own 4 bytes.
    EXPECT_EQ(owner.imageBytesInFlight, Compress(image, 4).size() + 4);
}
