// The test viewer (tests/support/viewer.py) is written without the daemon's
// code; here both implementations exchange real bytes, so a mistake in
// either one shows up as a mismatch instead of passing on both sides.

#include "common/Base64.h"
#include "common/Digests.h"
#include "common/StreamCipher.h"
#include "common/StringCipher.h"
#include "session/codec/PacketDecoder.h"
#include "session/codec/PacketEncoder.h"
#include "session/handshake/SessionKeyExchange.h"
#include "tests/support/FakeCodecOwner.h"
#include "tests/support/HexBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(std::span<const uint8_t> b) { return b.empty() ? "." : ToHexLower(b); }
std::string Hex(std::string_view s) { return Hex(AsBytes(s)); }

Bytes Pattern(size_t n, uint8_t seed = 1)
{
    Bytes v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

// Runs viewer.py's codec script mode; one result line per command.
std::vector<std::string> RunViewer(const std::vector<std::string>& commands)
{
    TempDir dir;
    const std::string script = dir.Str() + "/script";
    {
        std::ofstream out(script);
        for (const auto& c : commands) out << c << "\n";
    }
    const ProgramResult r =
        RunProgram(VLM_PYTHON, {std::string(VLM_SUPPORT_DIR) + "/viewer.py", "codec", script}, dir.Str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), commands.size()) << r.out << r.err;
    lines.resize(commands.size());
    return lines;
}

// "bytes HEX" / "frame HEX" results as bytes.
Bytes Field(const std::string& line, const std::string& kind)
{
    const std::string prefix = kind + " ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    if (line.rfind(prefix, 0) != 0) return {};
    const std::string hex = line.substr(prefix.size());
    return hex == "." ? Bytes{} : FromHex(hex);
}

std::string TextField(const std::string& line, const std::string& kind)
{
    const std::string prefix = kind + " ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

const std::array<uint8_t, 16> kIv = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const Bytes kAesKey = Pattern(32, 9);

// One packet of a sequence, and the codec setting that comes into force
// just before it.
enum class Step { None, Keys, Cipher };
struct PacketCase {
    Step before;
    uint32_t type;
    size_t size;
    uint32_t attempts;  // SessionStart attempts the daemon has counted
};

// Plain then MD5 form, tagged form, enciphered; compressed and not; the
// AuthStage1 reply that keeps the MD5 form, and the first SessionStart reply
// that leaves unenciphered.
const std::vector<PacketCase> kSequence = {
    {Step::None, 0x80000001, 5, 0},      // MD5 form, not compressed
    {Step::None, 0x80000001, 32, 0},     // largest uncompressed payload
    {Step::None, 0x80000002, 600, 0},    // compressed
    {Step::Keys, 0x80000002, 40, 0},     // AuthStage1 keeps the MD5 form; the receiver's keys follow it
    {Step::None, 0x80000003, 10, 0},     // tagged
    {Step::None, 0x80000003, 3000, 0},   // tagged and compressed
    {Step::Cipher, 0x80000004, 20, 1},   // SessionStart reply, one attempt: not enciphered
    {Step::None, 0x80000011, 20, 0},     // enciphered
    {Step::None, 7, 5000, 0},            // enciphered and compressed
    {Step::None, 0x80000004, 44, 2},     // SessionStart reply after two attempts: enciphered
    {Step::None, 0x81000000, 0, 0},      // empty payload
};

bool Enciphered(const PacketCase& c, bool cipherOn)
{
    return cipherOn && !(c.type == 0x80000004 && c.attempts <= 1);
}

// The packets of kSequence before any key: the viewer's encoder, at the
// same zlib level, must produce exactly our bytes for them.
constexpr size_t kPlainFrames = 3;

const Bytes kHmacSalt = Pattern(64, 4);
const std::string kHmacSecret = "server-password";
constexpr uint32_t kHmacRounds = 20123;

}  // namespace

TEST(ViewerCodecCross, ViewerKnownAnswersHold)
{
    const ProgramResult r =
        RunProgram(VLM_PYTHON, {std::string(VLM_SUPPORT_DIR) + "/viewer.py", "selftest"}, ::testing::TempDir());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(ViewerCodecCross, Base64DialectChecksumAndDigestsAgree)
{
    const std::vector<Bytes> inputs = {{}, {0x4D}, Text("Ma"), Text("Man"), {0x80}, {0xFF, 0x00, 0xFE, 0x01},
                                       Pattern(61), Pattern(200, 3)};
    std::vector<std::string> cmds;
    for (const auto& in : inputs) {
        cmds.push_back("b64enc " + Hex(in));
        cmds.push_back("checksum " + Hex(in));
    }
    // Texts where the dialect's rules matter: '=' skipped, '-' stops, open groups dropped.
    const std::vector<std::string> texts = {"TQ--", "TQ", "TQ==", "TWFuTWE=", "QUJD-REVG", "---", "T*WF=u", "TWE-x"};
    for (const auto& t : texts) cmds.push_back("b64dec " + t);
    const Bytes record = Pattern(90, 5);
    cmds.push_back("checksum " + Hex(record) + " 4 8 40 72");
    cmds.push_back("hmac " + Hex(kAesKey) + " " + Hex(record) + " 40 72");
    cmds.push_back("pbkdf2 . . 0 32");
    cmds.push_back("pbkdf2 " + Hex(std::string_view("secret")) + " " + Hex(kHmacSalt) + " 20005 32");

    const auto out = RunViewer(cmds);
    size_t i = 0;
    for (const auto& in : inputs) {
        SCOPED_TRACE(Hex(in));
        EXPECT_EQ(TextField(out[i++], "b64"), Base64Encode(in));
        EXPECT_EQ(out[i++], fmt::format("u32 {:08X}", Checksum(in)));
    }
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        Bytes ours;
        Base64Decode(t, ours);
        EXPECT_EQ(Field(out[i++], "bytes"), ours);
    }
    const ExcludedRange checksumRanges[] = {{4, 8}, {40, 72}};
    EXPECT_EQ(out[i++], fmt::format("u32 {:08X}", RangeChecksum(record, checksumRanges)));
    const ExcludedRange tagRange[] = {{40, 72}};
    const auto tag = HmacSha256(record, kAesKey, tagRange);
    ASSERT_TRUE(tag);
    EXPECT_EQ(Field(out[i++], "bytes"), Bytes(tag->begin(), tag->end()));
    EXPECT_EQ(Field(out[i++], "bytes"), Pbkdf2(std::string_view(), {}, 0, 32));
    EXPECT_EQ(Field(out[i++], "bytes"), Pbkdf2(std::string_view("secret"), kHmacSalt, 20005, 32));
}

TEST(ViewerCodecCross, StringCipherBothModesBothWays)
{
    struct Case {
        int mode;
        Bytes key;
        std::string text;
    };
    // Mode 0 under a 32-character text key (the handshake's MD5 form) and a
    // 256-byte key material; mode 1 under a 256-byte key.
    const std::vector<Case> cases = {
        {0, Text("0123456789ABCDEF0123456789ABCDEF"), ""},
        {0, Pattern(256, 7), "<MODE>desktop</MODE>"},
        {0, Text("K"), std::string("\xC3\xA9 high bytes \xFF", 16)},
        {1, Pattern(256, 8), ""},
        {1, Text("key"), std::string(300, 'b')},
        {1, Pattern(32, 2), "<b>x</b><ass>abc:17</ass>"},
    };
    std::vector<std::string> cmds;
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        StringCipher cipher(c.key, c.mode);
        cipher.Encrypt(c.text);
        ours.push_back(cipher.GetEncryptedBase64());
        cmds.push_back(fmt::format("strdec {} {} {}", c.mode, Hex(c.key), ours.back()));
        cmds.push_back(fmt::format("strenc {} {} {}", c.mode, Hex(c.key), Hex(c.text)));
        // The other key must not open the block.
        cmds.push_back(fmt::format("strdec {} {} {}", c.mode, Hex(Pattern(16, 99)), ours.back()));
    }
    const auto out = RunViewer(cmds);
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(fmt::format("mode {} case {}", c.mode, k));
        EXPECT_EQ(Field(out[3 * k], "bytes"), Text(c.text)) << "viewer decrypts our block";
        StringCipher back(c.key, c.mode);
        ASSERT_TRUE(back.DecryptBase64(TextField(out[3 * k + 1], "b64"))) << "we decrypt the viewer's block";
        EXPECT_EQ(back.GetDecryptedText(), c.text);
        EXPECT_EQ(out[3 * k + 2], "fail");
        StringCipher wrong(Pattern(16, 99), c.mode);
        EXPECT_FALSE(wrong.DecryptBase64(TextField(out[3 * k + 1], "b64")));
    }
}

TEST(ViewerCodecCross, StreamCipherCallsAndTagsAgree)
{
    // Call boundaries matter: every call starts on a fresh counter block.
    const std::vector<size_t> sizes = {20, 20, 5, 16, 1, 300};
    for (const bool withTag : {true, false}) {
        SCOPED_TRACE(withTag);
        StreamCipher ours(kIv.data(), kAesKey.data(), kAesKey.size(), withTag);
        StreamCipher oursIn(kIv.data(), kAesKey.data(), kAesKey.size(), withTag);
        const std::string setup =
            fmt::format("{} {} {}", Hex(kIv), Hex(kAesKey), withTag ? 1 : 0);
        std::vector<std::string> cmds = {"stream in " + setup, "stream out " + setup};
        std::vector<Bytes> plain;
        for (size_t n : sizes) {
            plain.push_back(Pattern(n, static_cast<uint8_t>(n)));
            Bytes ct(n + StreamCipher::kTagSize);
            size_t len = 0;
            ASSERT_TRUE(ours.EncryptData(plain.back().data(), n, ct.data(), ct.size(), len));
            ct.resize(len);
            ASSERT_EQ(len, n + (withTag ? 32u : 0u));
            if (withTag) {
                Bytes forged = ct;
                forged[n / 2] ^= 0x40;
                cmds.push_back("sdec in " + Hex(forged));  // refused, counter stays
            }
            cmds.push_back("sdec in " + Hex(ct));
            cmds.push_back("senc out " + Hex(plain.back()));
        }
        const auto out = RunViewer(cmds);
        size_t i = 2;
        for (const auto& p : plain) {
            if (withTag) {
                EXPECT_EQ(out[i++], "fail");
            }
            EXPECT_EQ(Field(out[i++], "bytes"), p) << "viewer deciphers our data";
            const Bytes theirs = Field(out[i++], "bytes");
            Bytes back(theirs.size());
            size_t len = 0;
            ASSERT_TRUE(oursIn.DecryptData(theirs.data(), theirs.size(), back.data(), back.size(), len));
            back.resize(len);
            EXPECT_EQ(back, p) << "we decipher the viewer's data";
        }
    }
}

TEST(ViewerCodecCross, EncoderFramesDecodeInViewerAndPlainFramesMatchByteForByte)
{
    for (const bool withTag : {true, false}) {
        SCOPED_TRACE(withTag);
        FakeCodecOwner owner;
        PacketEncoder encoder(owner);
        std::vector<std::string> cmds;
        std::vector<Bytes> payloads;
        std::vector<Bytes> ourFrames;
        bool cipherOn = false;
        for (size_t k = 0; k < kSequence.size(); ++k) {
            const auto& c = kSequence[k];
            if (c.before == Step::Keys) {
                encoder.SetHmacKey(kHmacSecret, kHmacSalt, kHmacRounds);
            } else if (c.before == Step::Cipher) {
                encoder.SetCipherMode(3);
                encoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), 32, withTag));
                // Our untagged frames end in 32 zero bytes, which the viewer drops.
                cmds.push_back(fmt::format("dec-cipher {} {} {} 1", Hex(kIv), Hex(kAesKey), withTag ? 1 : 0));
                cipherOn = true;
            }
            owner.sessionStartAttempts = c.attempts;
            payloads.push_back(Pattern(c.size, static_cast<uint8_t>(k)));
            Bytes frame;
            ASSERT_TRUE(encoder.EncodePacket(c.type, payloads.back().data(), payloads.back().size(), frame));
            if (Enciphered(c, cipherOn) && !withTag) {
                ASSERT_GE(frame.size(), 32u);
                EXPECT_EQ(Bytes(frame.end() - 32, frame.end()), Bytes(32, 0));
            }
            cmds.push_back(fmt::format("decode {:#x} {}{}", c.type, Hex(frame), Enciphered(c, cipherOn) ? "" : " plain"));
            if (c.before == Step::Keys) {
                // The receiver takes its keys after the AuthStage1 packet.
                cmds.push_back(fmt::format("dec-keys {} {} {} 1", Hex(kHmacSecret), Hex(kHmacSalt), kHmacRounds));
            }
            // The same packet from the viewer's encoder, before any key: MD5 form
            // and zlib output at the same level are deterministic.
            ourFrames.push_back(frame);
            if (k < kPlainFrames) {
                cmds.push_back(fmt::format("encode {:#x} {}", c.type, Hex(payloads.back())));
            }
        }
        const auto out = RunViewer(cmds);
        size_t i = 0;
        for (size_t k = 0; k < kSequence.size(); ++k) {
            const auto& c = kSequence[k];
            SCOPED_TRACE(k);
            if (c.before == Step::Cipher) ++i;
            EXPECT_EQ(out[i++], fmt::format("packet {:08X} {}", c.type, Hex(payloads[k])));
            if (c.before == Step::Keys) ++i;
            if (k < kPlainFrames) {
                EXPECT_EQ(Field(out[i++], "frame"), ourFrames[k]) << "plain frames are byte-identical";
            }
        }
    }
}

TEST(ViewerCodecCross, ViewerFramesDecodeInDecoder)
{
    for (const bool withTag : {true, false}) {
        SCOPED_TRACE(withTag);
        std::vector<std::string> cmds;
        std::vector<Bytes> payloads;
        bool cipherOn = false;
        for (size_t k = 0; k < kSequence.size(); ++k) {
            const auto& c = kSequence[k];
            if (c.before == Step::Keys) {
                cmds.push_back(fmt::format("enc-hmac {} {} {}", Hex(kHmacSecret), Hex(kHmacSalt), kHmacRounds));
            } else if (c.before == Step::Cipher) {
                // A viewer sends bare ciphertext when the cipher carries no tags.
                cmds.push_back(fmt::format("enc-cipher {} {} {} 0", Hex(kIv), Hex(kAesKey), withTag ? 1 : 0));
                cipherOn = true;
            }
            payloads.push_back(Pattern(c.size, static_cast<uint8_t>(k + 50)));
            // A viewer enciphers every packet once the cipher is on.
            cmds.push_back(fmt::format("encode {:#x} {}{}", c.type, Hex(payloads.back()), cipherOn ? "" : " plain"));
        }
        const auto out = RunViewer(cmds);

        FakeCodecOwner owner;
        PacketDecoder decoder(owner);
        size_t i = 0;
        for (size_t k = 0; k < kSequence.size(); ++k) {
            const auto& c = kSequence[k];
            SCOPED_TRACE(k);
            if (c.before == Step::Keys) {
                ++i;
            } else if (c.before == Step::Cipher) {
                decoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kAesKey.data(), 32, withTag), withTag);
                ++i;
            }
            const Bytes frame = Field(out[i++], "frame");
            const Bytes packet = decoder.ReadPacket(frame);
            uint32_t type = 0;
            Bytes payload;
            ASSERT_TRUE(decoder.DecodePacket(packet.data(), packet.size(), type, payload, c.type));
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(payload, payloads[k]);
            if (c.before == Step::Keys) {
                // The receiver takes its keys after the AuthStage1 packet.
                decoder.SetKeys(kHmacSecret, kHmacSalt, kHmacRounds, true);
            }
        }
    }
}

TEST(ViewerCodecCross, TamperedViewerFramesAreRefusedByDecoder)
{
    // A tagged packet with one payload bit flipped, and an MD5-form packet
    // while tags are required: both must be refused, and the next good packet
    // still accepted (a refused packet does not consume its sequence number).
    const Bytes payload = Pattern(100, 3);
    const auto out = RunViewer({
        fmt::format("enc-hmac {} {} {}", Hex(kHmacSecret), Hex(kHmacSalt), kHmacRounds),
        "encode 7 " + Hex(payload),
        "encode 7 " + Hex(payload),
    });
    FakeCodecOwner owner;
    PacketDecoder decoder(owner);
    decoder.SetKeys(kHmacSecret, kHmacSalt, kHmacRounds, true);
    Bytes forged = Field(out[1], "frame");
    forged.back() ^= 1;
    uint32_t type = 0;
    Bytes got;
    EXPECT_FALSE(decoder.DecodePacket(forged.data(), forged.size(), type, got, PacketDecoder::kAnyType));
    const Bytes good = Field(out[1], "frame");
    ASSERT_TRUE(decoder.DecodePacket(good.data(), good.size(), type, got, PacketDecoder::kAnyType));
    EXPECT_EQ(got, payload);
    PacketDecoder wrongKey(owner);
    wrongKey.SetKeys("another password", kHmacSalt, kHmacRounds, true);
    const Bytes second = Field(out[2], "frame");
    EXPECT_FALSE(wrongKey.DecodePacket(second.data(), second.size(), type, got, PacketDecoder::kAnyType));
}

TEST(ViewerCodecCross, KeyExchangeWithViewerGivesTheSameSecret)
{
    std::array<SessionKeyExchange, 2> ours;
    std::vector<std::string> cmds;
    for (auto& kx : ours) {
        ASSERT_TRUE(kx.GenerateKey());
        cmds.push_back("ecdh " + kx.GetPublicKey());
    }
    cmds.push_back("ecdh AAAA");
    const auto out = RunViewer(cmds);
    for (size_t k = 0; k < ours.size(); ++k) {
        SCOPED_TRACE(k);
        std::istringstream fields(out[k]);
        std::string tag, theirText, secretHex;
        fields >> tag >> theirText >> secretHex;
        ASSERT_EQ(tag, "ecdh") << out[k];
        Bytes raw;
        Base64Decode(theirText, raw);
        ASSERT_EQ(raw.size(), 133u);
        EXPECT_TRUE(raw[0] == 6 || raw[0] == 7);
        EXPECT_EQ(raw[0] & 1, raw.back() & 1) << "first byte tells Y's parity";
        ASSERT_TRUE(ours[k].SetPeerPublicKey(theirText));
        ASSERT_TRUE(ours[k].GenSharedSecret());
        EXPECT_EQ(ours[k].GetSharedSecret().size(), 66u);
        EXPECT_EQ(Hex(ours[k].GetSharedSecret()), secretHex);
    }
    EXPECT_EQ(out[2].rfind("fail", 0), 0u) << "the viewer refuses a text that is no point";
}
