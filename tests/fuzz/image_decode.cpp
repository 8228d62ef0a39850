// fuzz-links: vlm_agent
// The decoder side of the image formats: the independent viewer decoder of
// the agent's tests (the agent has no decoder of its own) applies frames of
// every format id, and the agent's encoder round-trips fuzzer-made small
// images through it. Input: records, each an operation byte and its bytes:
//  - a raw frame;
//  - a frame the harness heads from the bytes (format id, whole or region,
//    a small size and region, the payload) with its length and checksum
//    right, so that the fuzzer reaches every payload decoder;
//  - a round trip: a format id, a small size, pixels; the image is encoded
//    whole, then a changed rectangle as a region, each frame applied. Every
//    frame the encoder makes must decode, and the lossless formats must give
//    back the image after the format's own reduction.
// The decoder's source is compiled in here: it is test code, in no library.

#include <algorithm>

#include "agent/encode/ImageEncoder.h"
#include "agent/encode/ImageFormat.h"
#include "common/Digests.h"
#include "tests/agent/TestImages.h"
#include "tests/agent/ViewerPicture.cpp"
#include "tests/fuzz/FuzzSupport.h"

namespace {

constexpr size_t kFrameHeader = 60;
constexpr uint32_t kMaxSide = 48;
// A raw whole frame may name any size, and the test decoder allocates the
// picture before it reads a pixel; a viewer has a screen's worth at most.
constexpr uint64_t kMaxRawPixels = 8192ull * 8192;

void PutLe32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> HeadedFrame(std::string_view bytes, uint32_t& width, uint32_t& height) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint8_t format = in.Byte();
    const bool whole = in.Byte() & 1;
    // The size of the picture so far, unless none is there yet or a new one
    // comes whole.
    if (whole || width == 0) {
        width = in.Byte() % kMaxSide + 1;
        height = in.Byte() % kMaxSide + 1;
    }
    uint32_t left = 0, bottom = 0, regionWidth = width, regionHeight = height;
    if (!whole) {
        left = in.Byte() % width;
        bottom = in.Byte() % height;
        regionWidth = in.Byte() % (width - left) + 1;
        regionHeight = in.Byte() % (height - bottom) + 1;
    }
    const std::string_view payload = in.Rest();
    std::vector<uint8_t> frame(kFrameHeader);
    PutLe32(frame, 4, width);
    PutLe32(frame, 8, height);
    PutLe32(frame, 12, width);
    PutLe32(frame, 16, height);
    PutLe32(frame, 20, left);
    PutLe32(frame, 24, bottom);
    PutLe32(frame, 28, regionWidth);
    PutLe32(frame, 32, regionHeight);
    PutLe32(frame, 36, static_cast<uint32_t>(payload.size()));
    frame[44] = format;
    frame[45] = whole ? 1 : 0;
    PutLe32(frame, 48, whole ? 1 : 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    PutLe32(frame, 40, Checksum(std::span<const uint8_t>(frame).subspan(kFrameHeader)));
    return frame;
}

// The value a lossless format keeps of a pixel (0x00RRGGBB).
uint32_t Reduced(uint8_t format, uint32_t rgb) {
    const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    switch (format) {
        case 1: case 5: return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
        case 2: return (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4);
        case 3: case 6: return (r >> 5) << 5 | (g >> 5) << 2 | (b >> 6);
        case 4: return ((b >> 3) + (g >> 3) + 2 * (r >> 3)) >> 2;
        default: return rgb & 0xFFFFFF;
    }
}

bool IsLossless(uint8_t format) {
    return (format >= ImageFormat::Rgb15 && format <= ImageFormat::Rgb332Rle) || format == ImageFormat::Rgb24;
}

void Paint(TestImage& image, const Rect& r, FuzzReader& in) {
    // Few distinct colours make runs, as a desktop has them.
    const uint32_t palette[4] = {in.U32() & 0xFFFFFF, in.U32() & 0xFFFFFF, in.U32() & 0xFFFFFF, in.U32() & 0xFFFFFF};
    const std::string_view pixels = in.Rest();
    size_t i = 0;
    for (int32_t y = r.top; y < r.bottom; ++y)
        for (int32_t x = r.left; x < r.right; ++x, ++i) {
            const uint8_t v = pixels.empty() ? 0 : static_cast<uint8_t>(pixels[i % pixels.size()]);
            image.Set(x, y, v < 0xC0 ? palette[v & 3] : (palette[v & 3] ^ v * 0x010305u) & 0xFFFFFF);
        }
}

// Applies a frame the encoder made; false when it made none.
bool Deliver(ViewerPicture& viewer, const std::vector<uint8_t>& frame, uint8_t format) {
    if (frame.empty()) return false;
    if (!viewer.Apply(frame, format)) {
        std::fprintf(stderr, "format %u frame refused: %s\n", format, viewer.Error().c_str());
        FUZZ_CHECK(false);
    }
    return true;
}

void CheckExact(const ViewerPicture& viewer, const TestImage& image, uint8_t format) {
    // RGB12 planes leave out the last pixel of an odd-width row.
    const uint32_t columns = image.Width() - (format == ImageFormat::Rgb12 ? image.Width() % 2 : 0);
    for (uint32_t y = 0; y < image.Height(); ++y)
        for (uint32_t x = 0; x < columns; ++x)
            FUZZ_CHECK(Reduced(format, viewer.At(x, y)) == Reduced(format, image.Get(x, y)));
}

void RoundTrip(std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint8_t format = in.Byte() % (ImageFormat::kLast + 1);
    const uint32_t quality = in.Byte() % 101;
    const uint32_t width = in.Byte() % kMaxSide + 1;
    const uint32_t height = in.Byte() % kMaxSide + 1;
    const uint32_t pad = in.Byte() % 4;
    const int32_t left = static_cast<int32_t>(in.Byte() % width);
    const int32_t top = static_cast<int32_t>(in.Byte() % height);
    const Rect change{left, top, left + static_cast<int32_t>(in.Byte() % (width - left) + 1),
                      top + static_cast<int32_t>(in.Byte() % (height - top) + 1)};
    const std::string_view first = in.Record();
    const std::string_view second = in.Rest();

    TestImage image(width, height, pad);
    FuzzReader a(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    Paint(image, {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)}, a);
    ImageEncoder encoder;
    encoder.SetEncodingMethod(format);
    encoder.SetQuality(quality);
    const uint8_t used = encoder.GetFormat();
    ViewerPicture viewer;
    std::vector<uint8_t> frame;
    encoder.EncodeFullFrame(image.View(), frame);
    if (!Deliver(viewer, frame, used)) return;
    if (IsLossless(used)) CheckExact(viewer, image, used);

    FuzzReader b(reinterpret_cast<const uint8_t*>(second.data()), second.size());
    Paint(image, change, b);
    encoder.EncodeChangedRegion(image.View(), change, frame);
    if (Deliver(viewer, frame, used) && IsLossless(used)) CheckExact(viewer, image, used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    ViewerPicture viewer;
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const std::string_view bytes = in.Record();
        switch (op % 3) {
            case 0: {
                const uint8_t requested = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
                const std::string_view text = bytes.empty() ? bytes : bytes.substr(1);
                const std::span frame(reinterpret_cast<const uint8_t*>(text.data()), text.size());
                ParsedFrameHeader header;
                std::string error;
                if (ViewerPicture::ParseHeader(frame, header, error) && uint64_t{header.width} * header.height > kMaxRawPixels)
                    break;
                viewer.Apply(frame, requested);
                break;
            }
            case 1: {
                uint32_t width = viewer.Width(), height = viewer.Height();
                viewer.Apply(HeadedFrame(bytes, width, height), op >> 4);
                break;
            }
            default:
                RoundTrip(bytes);
                break;
        }
    }
    return 0;
}
