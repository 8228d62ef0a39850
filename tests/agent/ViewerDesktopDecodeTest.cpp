// The python test viewer's frame decoder (tests/support/viewer_desktop.py)
// against frames this encoder made: whole frames and regions of every
// format it decodes, numbered and sealed as the daemon relays them, must
// give the picture back exactly as far as each format keeps it.

#include "agent/encode/ImageEncoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "EncoderHarness.h"
#include "TestImages.h"
#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace {

// What the daemon writes into each frame it relays: the counter and the
// header's checksum.
void SealAsRelayed(std::vector<uint8_t>& frame, uint32_t counter) {
    StoreLe32(frame.data(), counter);
    StoreLe32(frame.data() + 56, Checksum(std::span<const uint8_t>(frame.data(), 56)));
}

struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

Decoded ReadPicture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Decoded d;
    if (bytes.size() < 8) return d;
    d.width = LoadLe32(bytes.data());
    d.height = LoadLe32(bytes.data() + 4);
    for (size_t at = 8; at + 4 <= bytes.size(); at += 4) d.pixels.push_back(LoadLe32(bytes.data() + at));
    return d;
}

TEST(ViewerDesktopDecodeTest, PythonViewerDecodesWholeFramesAndRegionsOfTheExactFormats) {
    constexpr uint32_t kWidth = 203, kHeight = 57;
    const Rect regions[] = {{10, 5, 60, 30}, {0, 0, 203, 1}, {150, 40, 203, 57}, {77, 13, 78, 14}};
    for (uint8_t format : {1, 3, 5, 6, 16}) {
        SCOPED_TRACE(static_cast<int>(format));
        TempDir dir;
        ImageEncoder encoder;
        encoder.SetEncodingMethod(format);
        TestImage image(kWidth, kHeight, 3);
        image.PaintDesktop(format);
        std::vector<uint8_t> stream;
        uint32_t counter = 1;
        auto keep = [&](std::vector<uint8_t>& frame) {
            ASSERT_GT(frame.size(), 60u);
            SealAsRelayed(frame, counter++);
            uint8_t length[4];
            StoreLe32(length, static_cast<uint32_t>(frame.size()));
            stream.insert(stream.end(), length, length + 4);
            stream.insert(stream.end(), frame.begin(), frame.end());
        };
        std::vector<uint8_t> frame;
        encoder.EncodeFullFrame(image.View(), frame);
        keep(frame);
        uint32_t seed = 7;
        for (const Rect& r : regions) {
            image.PaintNoise(r, seed++);
            // A flat band inside, so that the run forms have runs to code.
            image.Fill({r.left, r.top, r.right, r.top + 1}, 0x123456);
            encoder.EncodeChangedRegion(image.View(), r, frame);
            keep(frame);
        }
        const std::string frames = dir.Str() + "/frames.bin";
        const std::string out = dir.Str() + "/picture.bin";
        std::ofstream(frames, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                       static_cast<std::streamsize>(stream.size()));
        const ProgramResult run =
            RunProgram(VLM_PYTHON, {std::string(VLM_SUPPORT_DIR) + "/viewer_desktop.py", "decode", frames, out},
                       dir.Str());
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("decoded 5 frames"), std::string::npos) << run.out;
        const Decoded picture = ReadPicture(out);
        ASSERT_EQ(picture.width, kWidth);
        ASSERT_EQ(picture.height, kHeight);
        ASSERT_EQ(picture.pixels.size(), size_t{kWidth} * kHeight);
        size_t bad = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                bad += Reduced(format, picture.pixels[y * kWidth + x]) != Reduced(format, image.Get(x, y));
            }
        }
        EXPECT_EQ(bad, 0u);
    }
}

TEST(ViewerDesktopDecodeTest, PythonViewerRefusesABrokenSealAndAWrongCounter) {
    TempDir dir;
    ImageEncoder encoder;
    encoder.SetEncodingMethod(16);
    TestImage image(16, 8);
    image.PaintDesktop(3);
    std::vector<uint8_t> frame;
    encoder.EncodeFullFrame(image.View(), frame);
    struct Case {
        const char* name;
        uint32_t counter;
        size_t flip;  // byte flipped after sealing, 0 for none
        bool fromEnd;
        const char* message;
    };
    const Case cases[] = {
        {"counter 2 first", 2, 0, false, "frame counter 2 where 1 was due"},
        {"header byte 8 changed", 1, 8, false, "frame header checksum"},
        // The last byte: the checksum forgets what came before a byte of
        // 0x80 or more.
        {"payload byte changed", 1, 1, true, "payload checksum does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> copy = frame;
        SealAsRelayed(copy, c.counter);
        if (c.flip != 0) copy[c.fromEnd ? copy.size() - c.flip : c.flip] ^= 0x01;
        std::vector<uint8_t> stream(4);
        StoreLe32(stream.data(), static_cast<uint32_t>(copy.size()));
        stream.insert(stream.end(), copy.begin(), copy.end());
        const std::string frames = dir.Str() + "/frames.bin";
        std::ofstream(frames, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                       static_cast<std::streamsize>(stream.size()));
        const ProgramResult run = RunProgram(
            VLM_PYTHON, {std::string(VLM_SUPPORT_DIR) + "/viewer_desktop.py", "decode", frames, dir.Str() + "/o"},
            dir.Str());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
}

}  // namespace
