#include "agent/encode/ImageEncoder.h"

#include "agent/encode/DeltaStreams.h"
#include "agent/encode/FrameHeader.h"
#include "agent/encode/PixelConverters.h"
#include "common/Digests.h"
#include "common/Log.h"
#include "common/PipeChannel.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// JPEG qualities the format ladder gives ids 7 to 12.
constexpr std::array<std::pair<uint8_t, uint32_t>, 6> kJpegLadderQuality = {{
    {ImageFormat::Jpeg80, 80},
    {ImageFormat::Jpeg70, 70},
    {ImageFormat::Jpeg60, 60},
    {ImageFormat::Jpeg50, 50},
    {ImageFormat::Jpeg40, 40},
    {ImageFormat::Jpeg90, 90},
}};

// RGB24-JPEG: the quality RGB24-LOSSY gives its JPEG regions.
constexpr uint32_t kRgb24JpegQuality = 80;

}  // namespace

ImageEncoder::ImageEncoder() = default;
ImageEncoder::~ImageEncoder() = default;

ImageEncoder::Producer ImageEncoder::ProducerOf(uint8_t id)
{
    static constexpr std::array<Producer, ImageFormat::kLast + 1> kTable = {
        nullptr,                            // 0: no format
        &ImageEncoder::EncodeRgb15,         // 1 RGB15
        &ImageEncoder::EncodeRgb12,         // 2 RGB12
        &ImageEncoder::EncodeRgb332,        // 3 RGB332
        &ImageEncoder::EncodeGray,          // 4 GRAY
        &ImageEncoder::EncodeRgb15Rle,      // 5 RGB15-RLE
        &ImageEncoder::EncodeRgb332Rle,     // 6 RGB332-RLE
        &ImageEncoder::EncodeJpeg,          // 7 JPEG-80
        &ImageEncoder::EncodeJpeg,          // 8 JPEG-70
        &ImageEncoder::EncodeJpeg,          // 9 JPEG-60
        &ImageEncoder::EncodeJpeg,          // 10 JPEG-50
        &ImageEncoder::EncodeJpeg,          // 11 JPEG-40
        &ImageEncoder::EncodeJpeg,          // 12 JPEG-90
        &ImageEncoder::EncodeGrayJpeg,      // 13 GRAY-JPEG
        &ImageEncoder::EncodeJpegRgb332,    // 14 RGB332-JPEG
        nullptr,                            // 15 RGB12-JPEG
        &ImageEncoder::EncodeRgb24,         // 16 RGB24
        &ImageEncoder::EncodeRgb24Jpeg,     // 17 RGB24-JPEG
        &ImageEncoder::EncodeRgb24Lossy,    // 18 RGB24-LOSSY
        nullptr,                            // 19 RGB24-LOSSY444
    };
    return id < kTable.size() ? kTable[id] : nullptr;
}

uint8_t ImageEncoder::JpegFormatFor(uint32_t quality)
{
    quality = JpegCodec::ClampQuality(quality);
    uint8_t best = kJpegLadderQuality[0].first;
    uint32_t bestDistance = UINT32_MAX;
    for (const auto& [id, q] : kJpegLadderQuality) {
        const uint32_t distance = q > quality ? q - quality : quality - q;
        if (distance < bestDistance) {
            best = id;
            bestDistance = distance;
        }
    }
    return best;
}

void ImageEncoder::Init(uint32_t width, uint32_t height, uint32_t bytesPerPixel)
{
    const uint64_t bytes = static_cast<uint64_t>(width) * height * std::max<uint32_t>(bytesPerPixel, kBytesPerPixel);
    m_work1.assign(bytes, 0);
    m_work3.assign(bytes, 0);
    // A new screen layout: the viewer's old picture says nothing about it.
    m_reference.assign(bytes, 0);
}

void ImageEncoder::SetEncodingMethod(uint8_t id)
{
    LOG_INFO("Changing image format: {}", ImageFormat::Name(id));
    m_format = id;
    m_producedFormat = id;
    m_missingReported = false;
}

void ImageEncoder::EncodeChangedRegion(const ImageView& image, const Rect& region, std::vector<uint8_t>& out)
{
    try {
        EncodeArea(image, region, true, out);
    } catch (const std::exception& e) {
        // Work buffers for a huge image may not be had; that frame is lost,
        // not the agent.
        LOG_ERROR("Error encoding image: {}", e.what());
        out.clear();
    }
}

void ImageEncoder::EncodeFullFrame(const ImageView& image, std::vector<uint8_t>& out)
{
    const Rect whole{0, 0, static_cast<int32_t>(std::min<uint32_t>(image.width, INT32_MAX)),
                     static_cast<int32_t>(std::min<uint32_t>(image.height, INT32_MAX))};
    try {
        EncodeArea(image, whole, false, out);
    } catch (const std::exception& e) {
        LOG_ERROR("Error encoding image: {}", e.what());
        out.clear();
    }
}

bool ImageEncoder::Acceptable(const ImageView& image, const Rect& area) const
{
    // The capture said so once when it found the layout; not once a frame.
    if (!image.sendable) return false;
    if (image.bitsPerPixel != kBitsPerPixel || !image.lowByteFirst) {
        LOG_ERROR("Image of {} bits per pixel, {} byte first, not encoded: only 32-bit pixels, low byte first, are "
                  "supported",
                  image.bitsPerPixel, image.lowByteFirst ? "low" : "high");
        return false;
    }
    if (image.width == 0 || image.height == 0 || area.Width() == 0 || area.Height() == 0) {
        LOG_DEBUG("Empty image or region skipped");
        return false;
    }
    const uint64_t rowBytes = static_cast<uint64_t>(image.width) * kBytesPerPixel;
    if (image.bytesPerLine % kBytesPerPixel != 0 || image.bytesPerLine < rowBytes || image.width > INT32_MAX ||
        image.height > INT32_MAX) {
        LOG_ERROR("Image of {}x{} pixels with {} bytes a line not encoded", image.width, image.height,
                  image.bytesPerLine);
        return false;
    }
    const uint64_t needed = static_cast<uint64_t>(image.height - 1) * image.bytesPerLine + rowBytes;
    if (image.pixels.data() == nullptr || image.pixels.size() < needed) {
        LOG_ERROR("Image of {}x{} pixels not encoded: {} bytes of pixels, {} needed", image.width, image.height,
                  image.pixels.size(), needed);
        return false;
    }
    if (area.left < 0 || area.top < 0 || area.Width() < 0 || area.Height() < 0 || area.right > int64_t{image.width} ||
        area.bottom > int64_t{image.height}) {
        LOG_ERROR("Region ({}, {}, {}, {}) outside the {}x{} image not encoded", area.left, area.top, area.right,
                  area.bottom, image.width, image.height);
        return false;
    }
    return true;
}

void ImageEncoder::GrowBuffers(uint64_t bytes)
{
    // Buffers only grow: a smaller image after a larger one keeps them.
    if (m_work1.size() < bytes) m_work1.resize(bytes);
    if (m_work3.size() < bytes) m_work3.resize(bytes);
    if (m_reference.size() < bytes) m_reference.resize(bytes);
    if (m_frame.size() < FrameHeader::kSize + bytes + kDestinationSlack)
        m_frame.resize(FrameHeader::kSize + bytes + kDestinationSlack);
}

void ImageEncoder::EncodeArea(const ImageView& image, const Rect& area, bool region, std::vector<uint8_t>& out)
{
    out.clear();
    if (!Acceptable(image, area)) return;

    const uint64_t stride = image.bytesPerLine;
    const uint64_t imageBytes = stride * image.height;
    GrowBuffers(imageBytes);
    m_producedFormat = m_format;
    m_frameFlag = !region;
    m_referenceUpdate = ReferenceUpdate::CopyCurrent;

    const ImageInfo info{static_cast<uint32_t>(area.Width()), static_cast<uint32_t>(area.Height()),
                         static_cast<uint8_t>(kBytesPerPixel), static_cast<uint32_t>(stride / kBytesPerPixel)};
    const size_t offset = static_cast<size_t>(area.top) * stride + static_cast<size_t>(area.left) * kBytesPerPixel;
    const uint8_t* current = image.pixels.data() + offset;
    uint8_t* reference = m_reference.data() + offset;
    const std::span<uint8_t> dest(m_frame.data() + FrameHeader::kSize, imageBytes + kDestinationSlack);

    Payload payload = Encode(info, current, reference, dest, region);
    if (payload.empty()) return;
    if (FrameHeader::kSize + payload.size() > Ipc::kMaxPipeMessageSize) {
        payload = FallBackToJpeg(info, current, dest, region, payload.size());
        if (payload.empty()) return;
    }
    if (payload.data() != dest.data()) std::memmove(dest.data(), payload.data(), payload.size());
    payload = dest.first(payload.size());
    // Only a frame that goes out changes what the viewer has.
    if (m_referenceUpdate == ReferenceUpdate::DecodePayload) PlaceDecoded(info, payload, current, reference);
    else CopyToReference(info, current, reference);

    FrameHeader header;
    header.imageWidth = image.width;
    header.imageHeight = image.height;
    header.regionLeft = static_cast<uint32_t>(area.left);
    header.regionBottom = static_cast<uint32_t>(image.height - info.height - static_cast<uint32_t>(area.top));
    header.regionWidth = info.width;
    header.regionHeight = info.height;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    header.payloadChecksum = Checksum(dest.first(payload.size()));
    header.producedFormat = m_producedFormat;
    header.frameFlag = m_frameFlag ? 1 : 0;
    header.wholeFrame = region ? 0 : 1;
    header.WriteTo(std::span<uint8_t, FrameHeader::kSize>(m_frame.data(), FrameHeader::kSize));
    out.assign(m_frame.data(), m_frame.data() + FrameHeader::kSize + payload.size());
}

ImageEncoder::Payload ImageEncoder::Encode(const ImageInfo& info, const uint8_t* current, uint8_t* reference,
                                           std::span<uint8_t> dest, bool region)
{
    if (!info.Valid() || current == nullptr || dest.empty()) {
        LOG_ERROR("Error encoding image.");
        return {};
    }
    const Producer producer = ProducerOf(m_format);
    if (producer == nullptr) {
        if (!m_missingReported) LOG_ERROR("Not implemented encoding method");
        m_missingReported = true;
        return {};
    }
    return (this->*producer)(info, current, reference, dest, region);
}

ImageEncoder::Payload ImageEncoder::FallBackToJpeg(const ImageInfo& info, const uint8_t* current,
                                                   std::span<uint8_t> dest, bool region, size_t tooLong)
{
    LOG_WARNING("Frame of {} bytes in format {} is over the channel's limit; sending it as JPEG", tooLong,
                ImageFormat::Name(m_format));
    const Payload jpeg =
        m_jpeg.Compress444Fast(current, info.width, info.height, static_cast<uint32_t>(info.StrideBytes()), m_quality,
                               dest);
    if (jpeg.empty() || FrameHeader::kSize + jpeg.size() > Ipc::kMaxPipeMessageSize) {
        LOG_ERROR("Frame of {}x{} pixels not sent: even as JPEG it is over the channel's limit", info.width,
                  info.height);
        return {};
    }
    m_producedFormat = JpegFormatFor(m_quality);
    m_frameFlag = !region;
    m_referenceUpdate = ReferenceUpdate::DecodePayload;
    return jpeg;
}

void ImageEncoder::CopyToReference(const ImageInfo& info, const uint8_t* current, uint8_t* reference) const
{
    const size_t stride = info.StrideBytes();
    const size_t rowBytes = static_cast<size_t>(info.width) * kBytesPerPixel;
    for (uint32_t y = 0; y < info.height; ++y) std::memcpy(reference + y * stride, current + y * stride, rowBytes);
}

void ImageEncoder::PlaceDecoded(const ImageInfo& info, Payload jpeg, const uint8_t* current, uint8_t* reference)
{
    uint32_t w = 0;
    uint32_t h = 0;
    const std::span<uint8_t> decoded = m_jpeg.Decompress32(jpeg, m_work3, &w, &h);
    if (decoded.empty() || w != info.width || h != info.height) {
        LOG_WARNING("Sent JPEG of {}x{} pixels does not decode; the reference keeps the grabbed pixels", info.width,
                    info.height);
        CopyToReference(info, current, reference);
        return;
    }
    const size_t stride = info.StrideBytes();
    const size_t rowBytes = static_cast<size_t>(w) * kBytesPerPixel;
    for (uint32_t y = 0; y < h; ++y) std::memcpy(reference + y * stride, decoded.data() + y * rowBytes, rowBytes);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb15(const ImageInfo& info, const uint8_t* current, uint8_t*,
                                                std::span<uint8_t> dest, bool)
{
    m_frameFlag = true;
    return Pixels::ToRgb15(current, info.width, info.height, info.rowLength, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb12(const ImageInfo& info, const uint8_t* current, uint8_t* reference,
                                                std::span<uint8_t> dest, bool region)
{
    if (region) return Streams::Rgb12Delta(current, reference, info, dest);
    return Pixels::ToRgb12Planar(current, info.width, info.height, info.rowLength, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb332(const ImageInfo& info, const uint8_t* current, uint8_t*,
                                                 std::span<uint8_t> dest, bool)
{
    return Pixels::ToRgb332(current, info.width, info.height, info.rowLength, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeGray(const ImageInfo& info, const uint8_t* current, uint8_t* reference,
                                               std::span<uint8_t> dest, bool region)
{
    const Payload gray = Pixels::ToGray5(current, info.width, info.height, info.rowLength, m_work1);
    if (gray.empty()) return {};
    if (!region) return Streams::PackGray(gray, dest);
    const Payload viewer = Pixels::ToGray5(reference, info.width, info.height, info.rowLength, m_work3);
    if (viewer.empty()) return {};
    return Streams::GrayDelta(gray, viewer, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb15Rle(const ImageInfo& info, const uint8_t* current, uint8_t*,
                                                   std::span<uint8_t> dest, bool)
{
    m_frameFlag = true;
    const Payload words = Pixels::ToRgb15(current, info.width, info.height, info.rowLength, m_work1);
    if (words.empty()) return {};
    return m_rle.Compress(words.data(), words.size() / 2, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb332Rle(const ImageInfo& info, const uint8_t* current, uint8_t*,
                                                    std::span<uint8_t> dest, bool)
{
    m_frameFlag = true;
    const Payload bytes = Pixels::ToRgb332(current, info.width, info.height, info.rowLength, m_work1);
    if (bytes.empty()) return {};
    return m_rle.Compress(bytes, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeJpeg(const ImageInfo& info, const uint8_t* current, uint8_t*,
                                               std::span<uint8_t> dest, bool)
{
    return m_jpeg.Compress444Fast(current, info.width, info.height, static_cast<uint32_t>(info.StrideBytes()),
                                  m_quality, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb24Jpeg(const ImageInfo& info, const uint8_t* current, uint8_t*,
                                                    std::span<uint8_t> dest, bool)
{
    // Accurate DCT: the viewer's picture is the decoded JPEG, as in format 18.
    m_referenceUpdate = ReferenceUpdate::DecodePayload;
    return m_jpeg.CompressByQuality(current, info.width, info.height, static_cast<uint32_t>(info.StrideBytes()),
                                    kRgb24JpegQuality, dest);
}

ImageEncoder::Payload ImageEncoder::EncodeRgb24(const ImageInfo& info, const uint8_t* current, uint8_t* reference,
                                                std::span<uint8_t> dest, bool region)
{
    if (region) return Streams::Rgb24Delta(current, reference, info, dest);
    return Streams::Rgb24Stream(current, info, dest);
}
