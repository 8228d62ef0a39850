/*
 * Checks PacketDecoder against hand-built frames and against PacketEncoder. Each frame goes to
 * DecodePacket, after ReadPacket has undone the cipher where one is in use, and the tests look at
 * the result, the expected sequence number and the captured log lines. The decoder publishes its
 * receive key and whether tags are required in its FakeCodecOwner. A recurring rule is that a
 * refused frame leaves the state alone: sequence number and cipher stand where they were, so a
 * correct frame with the same number is still accepted.
 */
#include "session/codec/PacketDecoder.h"

#include "common/StreamCipher.h"
#include "session/codec/PacketEncoder.h"
#include "tests/session/codec/CodecFixtures.h"
#include "tests/support/FakeCodecOwner.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace codec_fixture;

namespace {

struct Decoded {
    bool ok = false;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

// With the default kAnyType the packet's type is not compared. After a refusal the tests rely on
// ok alone, not on type or payload.
Decoded Decode(PacketDecoder& decoder, const std::vector<uint8_t>& frame, uint32_t expected = PacketDecoder::kAnyType)
{
    Decoded d;
    d.ok = decoder.DecodePacket(frame.data(), frame.size(), d.type, d.payload, expected);
    return d;
}

// i * 31 alone would repeat every 256 bytes; mixing in i >> 7, which changes every 128 bytes,
// makes a misplaced block show up as a mismatch.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
    return v;
}

// Both ends build their ciphers from this same pair; with different values the receiver could not
// recover the sender's frames.
const std::vector<uint8_t> kIv(16, 0x42);
const std::vector<uint8_t> kAesKey(32, 0x17);

}  // namespace

TEST(PacketDecoderTest, EachRefusalLogsItsLineAndTheCorrectResendIsAccepted)
{
    const auto key = DeriveKey("viewer secret", {9, 9}, 10);
    const auto text = Text("<SESSION_MODE>0</SESSION_MODE>");
    const auto big = Pattern(4000);
    const auto good = Frame(7, 0, text).Build();
    auto badChecksum = good;
    badChecksum[36] ^= 0xFF;
    // The received checksum comes first and the computed one second. The string is a named local
    // because the case table keeps its c_str() pointer until the loop is done.
    const std::string crcLine =
        fmt::format("Packet CRC mismatch - {:#010X} != {:#010X}.", GetLe32(badChecksum, 36), GetLe32(good, 36));
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> bad;
        const char* line;  // nullptr: refused without a line
        bool requireTags = false;
        uint32_t expectedType = PacketDecoder::kAnyType;
    };
    const std::vector<Case> cases = {
        {"unexpected type", [&] { return good; }, nullptr, false, 8},
        {"wrong sequence", [&] { return Frame(7, 5, text).Build(); }, "Packet sequence number failed - 0 != 5"},
        {"header checksum", [&] { return badChecksum; }, crcLine.c_str()},
        {"short frame", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); },
         "Stream is not long enough. Stream size: 69; Expected size: 70"},
        {"below a header", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 39); }, nullptr},
        {"MD5 form while tags are required", [&] { return good; }, nullptr, true},
        {"payload changed under MD5", [&] {
             // Byte 45 lies in the payload, which starts at 40 without a tag. The header checksum
             // stops at 39 and still matches, so the MD5 has to catch this.
             auto f = good;
             f[45] ^= 1;
             return f;
         }, "Packet hash check failed."},
        {"tag under another key", [&] { return Frame(7, 0, text).Tagged(DeriveKey("x", {}, 1)).Build(); },
         "Packet hash check failed.", true},
        {"tag field damaged", [&] {
             auto f = Frame(7, 0, text).Tagged(key).Build();
             f[50] ^= 1;
             return f;
         }, "Packet hash check failed.", true},
        // Both fields count to their last byte, not only at their start.
        {"tag field damaged at its first byte", [&] {
             // The tag occupies bytes 40 to 71, outside the header checksum, so these frames need
             // no resealing to reach the tag comparison.
             auto f = Frame(7, 0, text).Tagged(key).Build();
             f[40] ^= 1;
             return f;
         }, "Packet hash check failed.", true},
        {"tag field damaged at its last byte", [&] {
             auto f = Frame(7, 0, text).Tagged(key).Build();
             f[71] ^= 0x80;
             return f;
         }, "Packet hash check failed.", true},
        {"MD5 field damaged at its first byte, header resealed", [&] {
             // The MD5 field, bytes 20 to 35, is covered by the header checksum. Without
             // resealing, the frame would be refused for its checksum and the MD5 comparison would
             // not be reached.
             auto f = good;
             f[20] ^= 1;
             SealHeader(f);
             return f;
         }, "Packet hash check failed."},
        {"MD5 field damaged at its last byte, header resealed", [&] {
             auto f = good;
             f[35] ^= 0x80;
             SealHeader(f);
             return f;
         }, "Packet hash check failed."},
        {"bad compressed data", [&] { return Frame(7, 0, Pattern(100)).Original(500).Compressed().Build(); },
         "Z_DATA_ERROR invalid or incomplete compressed data."},
        {"truncated compressed stream", [&] {
             // Half of a valid stream starts correctly and runs out of input, so the decoder must
             // also notice a missing end and not just malformed bytes.
             auto z = Compress(big, 4);
             z.resize(z.size() / 2);
             return Frame(7, 0, z).Original(4000).Compressed().Build();
         }, "Z_DATA_ERROR invalid or incomplete compressed data."},
        {"inflated length differs", [&] { return Frame(7, 0, Compress(big, 4)).Original(3999).Compressed().Build(); },
         "Compressed data invalid."},
        {"original size above the cap", [&] {
             return Frame(7, 0, Compress(big, 4)).Original(64u * 1024 * 1024 + 1).Compressed().Build();
         }, "Original packet size of 67108865 bytes is above the limit of 67108864 - refused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCodecOwner owner;
        PacketDecoder decoder(owner);
        // The secret, salt and rounds are those of key above; the tagged resend is accepted
        // because both sides derive the same receive key.
        decoder.SetKeys("viewer secret", std::vector<uint8_t>{9, 9}, 10, c.requireTags);
        const auto bad = c.bad();
        {
            LogCapture log;
            EXPECT_FALSE(Decode(decoder, bad, c.expectedType).ok);
            if (c.line == nullptr) {
                EXPECT_TRUE(log.Messages().empty()) << log.Messages().front();
            } else {
                EXPECT_TRUE(log.Contains(c.line)) << (log.Messages().empty() ? "" : log.Messages().back());
            }
        }
        // A refusal must not use up the sequence number: the resend below also carries 0 and would
        // be refused if the decoder had moved on to 1.
        EXPECT_EQ(decoder.GetExpectedSequence(), 0u);
        const auto resend = c.requireTags ? Frame(7, 0, text).Tagged(key).Build() : good;
        const auto d = Decode(decoder, resend, 7);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.payload, text);
        EXPECT_EQ(decoder.GetExpectedSequence(), 1u);
    }
}

TEST(PacketDecoderTest, AcceptsHandBuiltFramesInEveryForm)
{
    FakeCodecOwner owner;
    PacketDecoder decoder(owner);
    const auto big = Pattern(70000);
    auto longer = Frame(3, 0, Text("abc")).Build();
    longer.insert(longer.end(), 10, 0xEE);  // bytes beyond the packet are ignored
    auto d = Decode(decoder, longer, 3);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.payload, Text("abc"));

    d = Decode(decoder, Frame(0x80000002, 1, Compress(big, 6)).Original(70000).Compressed().Build(), 0x80000002);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.type, 0x80000002u);
    EXPECT_EQ(d.payload, big);

    // Before tags are required a tagged packet is checked against the receive key.
    decoder.SetKeys("", {}, 0, false);
    d = Decode(decoder, Frame(4, 2, Text("t")).Tagged(DeriveKey("", {}, 1)).Build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.payload, Text("t"));
    EXPECT_FALSE(owner.hmacRequired);
    decoder.SetKeys("", {}, 0, true);
    EXPECT_TRUE(owner.hmacRequired);
    // Zero rounds are raised to one, so keys set with 0 equal those derived with 1. The packet
    // numbered 2 above also shows that SetKeys does not restart the sequence.
    EXPECT_EQ(owner.receiveKey, DeriveKey("", {}, 1));
}

TEST(PacketDecoderTest, EncoderAndDecoderAgreeThroughEveryStage)
{
    FakeCodecOwner sendSide;
    FakeCodecOwner receiveSide;
    PacketEncoder encoder(sendSide);
    PacketDecoder decoder(receiveSide);
    const std::vector<std::vector<uint8_t>> payloads = {{}, Pattern(32), Pattern(33), Pattern(65536)};
    // The lambda below captures this by reference, so setting it later changes how the following
    // round trips treat the encoder's output.
    bool bareCiphertext = false;
    // A failing ASSERT returns from this lambda and not from the test, so the later stages still
    // run. One encoder and one decoder serve all stages, and their sequence numbers must still
    // agree after each change of key or cipher.
    auto roundTrip = [&](uint32_t type) {
        for (const auto& p : payloads) {
            std::vector<uint8_t> frame;
            ASSERT_TRUE(encoder.EncodePacket(type, p.data(), p.size(), frame));
            if (bareCiphertext) {
                // The sender's 32 trailing zero bytes are not part of what a
                // viewer sends with an untagged cipher.
                ASSERT_GE(frame.size(), 32u);
                frame.resize(frame.size() - 32);
            }
            const auto d = Decode(decoder, decoder.ReadPacket(frame), type);
            ASSERT_TRUE(d.ok) << p.size();
            EXPECT_EQ(d.payload, p);
        }
    };
    roundTrip(0x80000001);  // MD5 form
    encoder.SetHmacKey("k", std::vector<uint8_t>{1}, 3);
    decoder.SetKeys("k", std::vector<uint8_t>{1}, 3, true);
    roundTrip(0x80000005);  // tagged form
    for (const bool withTag : {true, false}) {
        SCOPED_TRACE(withTag);
        encoder.SetCipherMode(3);
        // Each side owns a separate cipher object starting from the same IV. Both must be replaced
        // together, before the next packet, or their counters would differ. Eight packets then
        // pass through each pair.
        encoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), 32, withTag));
        decoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), 32, withTag), withTag);
        bareCiphertext = !withTag;
        // Several packets in a row: the two ciphers' block counters must stay in step.
        roundTrip(7);
        roundTrip(1);
    }
}

TEST(PacketDecoderTest, RefusedCipherFramesAndOverlongFramesGiveNothing)
{
    FakeCodecOwner owner;
    PacketDecoder decoder(owner);
    {
        LogCapture log;
        const std::vector<uint8_t> huge(PacketDecoder::kMaxFrameSize + 1);
        // ReadPacket and DecodePacket must each enforce the limit, as either can be handed an
        // overlong buffer first; both log lines are expected below. One byte more than
        // kMaxFrameSize is enough.
        EXPECT_TRUE(decoder.ReadPacket(huge).empty());
        EXPECT_FALSE(Decode(decoder, huge).ok);
        EXPECT_TRUE(log.Contains("Frame of 67108865 bytes is longer than the limit of 67108864 - refused."));
        EXPECT_TRUE(log.Contains("Packet of 67108865 bytes is longer than the limit of 67108864 - refused."));
    }
    FakeCodecOwner sendSide;
    PacketEncoder encoder(sendSide);
    encoder.SetCipherMode(3);
    encoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), 32, true));
    decoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), 32, true));
    const auto payload = Pattern(500);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(encoder.EncodePacket(7, payload.data(), payload.size(), frame));
    auto tampered = frame;
    tampered[10] ^= 1;
    EXPECT_FALSE(Decode(decoder, decoder.ReadPacket(tampered)).ok);
    // The untouched frame is accepted after its damaged copy, which needs both the cipher position
    // and the sequence number to be unmoved by the refusal.
    const auto d = Decode(decoder, decoder.ReadPacket(frame));
    ASSERT_TRUE(d.ok) << "a refused frame does not move the receive cipher";
    EXPECT_EQ(d.payload, payload);
}

// Before authentication a compressed packet may declare at most 64 KiB, so a
// few kilobytes from an unknown peer never inflate into megabytes; the
// connection lifts the cap once the viewer is ready, and never above 64 MiB.
TEST(PacketDecoderTest, PreAuthenticationCapOnTheOriginalSize)
{
    const auto big = Pattern(PacketDecoder::kMaxPreAuthOriginalSize + 1);
    const auto frame = Frame(7, 0, Compress(big, 9)).Original(static_cast<uint32_t>(big.size())).Compressed().Build();
    FakeCodecOwner owner;
    PacketDecoder decoder(owner);
    decoder.SetMaxOriginalSize(PacketDecoder::kMaxPreAuthOriginalSize);
    {
        LogCapture log;
        EXPECT_FALSE(Decode(decoder, frame).ok);
        EXPECT_TRUE(log.Contains("Original packet size of 65537 bytes is above the limit of 65536 - refused."));
    }
    // The limit is inclusive: 65536 bytes pass where 65537 were refused. This accepted packet uses
    // up sequence number 0, so the next frame carries 1.
    const auto atCap = Pattern(PacketDecoder::kMaxPreAuthOriginalSize);
    EXPECT_TRUE(
        Decode(decoder, Frame(7, 0, Compress(atCap, 9)).Original(static_cast<uint32_t>(atCap.size())).Compressed().Build())
            .ok);
    // A request above kMaxOriginalSize is lowered to it, so even the largest value cannot switch
    // the limit off.
    decoder.SetMaxOriginalSize(UINT64_MAX);
    EXPECT_EQ(decoder.GetMaxOriginalSize(), PacketDecoder::kMaxOriginalSize);
    // The data refused earlier now inflates in full, which shows that the cap alone stood in its
    // way.
    const auto d = Decode(decoder, Frame(7, 1, Compress(big, 9)).Original(static_cast<uint32_t>(big.size())).Compressed().Build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.payload, big);
}

// A peer can send refused packets as fast as it likes: the connection logs
// the first few lines and only counts the rest.
TEST(PacketDecoderTest, RefusalLinesAreLimitedPerConnection)
{
    FakeCodecOwner owner;
    PacketDecoder decoder(owner);
    LogCapture log;
    for (int i = 0; i < 50; ++i) {
        // The decoder expects 0 and keeps expecting it after each refusal, so the same frame
        // numbered 5 is refused all 50 times for the same reason.
        EXPECT_FALSE(Decode(decoder, Frame(7, 5, Text("x")).Build()).ok);
    }
    size_t lines = 0;
    for (const auto& m : log.Messages()) lines += m.find("Packet sequence number failed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, PacketDecoder::kLoggedRefusalLines);
    // Logged and suppressed lines add up to the 50 refusals, so none goes uncounted. The number of
    // frames has to stay above kLoggedRefusalLines for any to be suppressed.
    EXPECT_EQ(decoder.GetSuppressedRefusalLines(), 50 - PacketDecoder::kLoggedRefusalLines);
}
