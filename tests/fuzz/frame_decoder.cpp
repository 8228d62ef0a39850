// fuzz-links: vlm_session
// The viewer frame decoder as the connection's reader drives it: decipher
// the frame when a cipher is on, then decode it against the expected type.
// Input: a byte of settings (receive keys and tag requirement, cipher with
// or without tag, an expected type), then records, each an operation byte
// and its bytes: a raw frame, or a frame the harness builds from the bytes
// (header values, payload, compression) with a right checksum, MD5 or tag
// and cipher, so that the fuzzer gets past them. A built frame that a viewer
// could have sent must decode to its payload.

#include <array>
#include <memory>

#include "common/StreamCipher.h"
#include "session/codec/PacketDecoder.h"
#include "session/codec/PacketHeader.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/session/codec/CodecFixtures.h"
#include "tests/support/FakeCodecOwner.h"

namespace {

constexpr std::array<uint8_t, 16> kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<uint8_t, 32> kKey = {0x42, 0x13, 0x37, 0x99, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t settings = in.Byte();
    const bool keys = settings & 1;
    const bool requireTags = settings & 2;
    const bool cipherOn = settings & 4;
    const bool cipherTag = settings & 8;
    const uint32_t expected = (settings & 16) ? in.U32() : PacketDecoder::kAnyType;

    FakeCodecOwner owner;
    PacketDecoder decoder(owner);
    if (keys) decoder.SetKeys("fuzz secret", std::vector<uint8_t>{7, 7, 7}, 1, requireTags);
    std::unique_ptr<StreamCipher> sender;
    if (cipherOn) {
        decoder.SetCipher(std::make_unique<StreamCipher>(kIv.data(), kKey.data(), kKey.size(), cipherTag), cipherTag);
        sender = std::make_unique<StreamCipher>(kIv.data(), kKey.data(), kKey.size(), cipherTag);
    }
    bool inStep = true;  // the sender's cipher counter matches the decoder's

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        std::vector<uint8_t> frame;
        bool mustDecode = false;
        std::vector<uint8_t> payload;
        uint32_t builtType = 0;
        if ((op & 1) == 0) {
            const std::string_view raw = in.Record();
            frame.assign(raw.begin(), raw.end());
        } else {
            const std::string_view bytes = in.Record();
            FuzzReader fields(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            codec_fixture::FrameSpec spec;
            spec.type = (op & 2) ? fields.U32() : (expected == PacketDecoder::kAnyType ? 7 : expected);
            const bool ownSequence = op & 4;
            spec.sequence = ownSequence ? fields.U32() : decoder.GetExpectedSequence();
            const bool ownOriginal = op & 8;
            if (ownOriginal) spec.originalSize = fields.U32();
            const bool compressed = op & 16;
            const bool rawCompressed = op & 32;
            const bool tagged = keys && (op & 64);
            payload = ToByteVector(fields.Rest());
            spec.payload = compressed && !rawCompressed ? codec_fixture::Compress(payload, 6) : payload;
            if (compressed && !ownOriginal) spec.originalSize = static_cast<uint32_t>(payload.size());
            spec.compressed = compressed;
            if (tagged) spec.tagKey = owner.receiveKey;
            frame = codec_fixture::BuildFrame(spec);
            builtType = spec.type;
            mustDecode = inStep && !ownSequence && !ownOriginal && !rawCompressed && (tagged || !owner.hmacRequired) &&
                         (expected == PacketDecoder::kAnyType || spec.type == expected);
            if (sender) {
                std::vector<uint8_t> sealed(frame.size() + StreamCipher::kTagSize);
                size_t n = 0;
                FUZZ_CHECK(sender->EncryptData(frame.data(), frame.size(), sealed.data(), sealed.size(), n));
                sealed.resize(n);
                frame = std::move(sealed);
            }
        }

        const std::vector<uint8_t> plain = decoder.ReadPacket(frame);
        if ((op & 1) == 0 && cipherOn && (!cipherTag || !plain.empty())) inStep = false;
        uint32_t type = 0;
        std::vector<uint8_t> decoded;
        const bool ok = decoder.DecodePacket(plain.data(), plain.size(), type, decoded, expected);
        if (mustDecode) {
            FUZZ_CHECK(ok);
            FUZZ_CHECK(type == builtType && decoded == payload);
        }
    }
    return 0;
}
