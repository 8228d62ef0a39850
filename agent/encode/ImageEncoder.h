#pragma once
// The encoder behind the images channel: looks the selected format up in the
// table of format ids and lets the id's producer turn the pixels into the
// payload behind a FrameHeader.
//
// Every frame is coded against what the viewer last received for its pixels:
// the encoder keeps that picture (the reference image) in the layout of the
// grabbed image, updated after every frame it produces. Formats 14 and 18
// keep in it the decoded JPEG, exactly as the viewer shows it.

#include "agent/encode/IImageEncoder.h"
#include "agent/encode/ImageFormat.h"
#include "agent/encode/JpegCodec.h"
#include "agent/encode/JpegTaskPool.h"
#include "agent/encode/RunLengthEncoding.h"

#include <memory>
#include <span>
#include <vector>

class ImageEncoder : public IImageEncoder {
public:
    static constexpr uint8_t kDefaultFormat = ImageFormat::Rgb15Rle;
    static constexpr uint32_t kDefaultQuality = 40;
    static constexpr uint32_t kBytesPerPixel = 4;
    static constexpr uint32_t kBitsPerPixel = 32;
    // Room beyond the image's own size, so that the JPEG headers of a tiny
    // image still fit.
    static constexpr size_t kDestinationSlack = 4096;
    // Format 18 has one JPEG task outstanding at a time; every further pool
    // thread would only hold another codec's worst-case buffers.
    static constexpr unsigned kJpegTasks = 1;

    ImageEncoder();
    ~ImageEncoder() override;

    void Init(uint32_t width, uint32_t height, uint32_t bytesPerPixel) override;
    void EncodeChangedRegion(const ImageView& image, const Rect& region, std::vector<uint8_t>& out) override;
    void EncodeFullFrame(const ImageView& image, std::vector<uint8_t>& out) override;
    void SetAdaptive(bool adaptive) override { m_adaptive = adaptive; }
    bool IsAdaptive() const override { return m_adaptive; }
    uint8_t GetFormat() const override { return m_format; }
    void SetEncodingMethod(uint8_t id) override;
    // A quality of 0 means the viewer gave none: the quality stays.
    void SetQuality(uint32_t quality) override
    {
        if (quality != 0) m_quality = quality;
    }

    uint32_t GetQuality() const { return m_quality; }
    // The picture the viewer has, rows bytesPerLine apart as in the image.
    std::span<const uint8_t> Reference() const { return m_reference; }

    // The JPEG id (7 to 12) whose ladder quality is nearest the given one.
    static uint8_t JpegFormatFor(uint32_t quality);

private:
    using Payload = std::span<const uint8_t>;
    using Producer = Payload (ImageEncoder::*)(const ImageInfo& info, const uint8_t* current, uint8_t* reference,
                                               std::span<uint8_t> dest, bool region);

    // What a frame that goes out leaves in the viewer's picture: the grabbed
    // pixels (every exact or reduced form, and the JPEG forms that later
    // frames do not refine) or the decoded JPEG of the payload.
    enum class ReferenceUpdate { CopyCurrent, DecodePayload };

    static Producer ProducerOf(uint8_t id);

    bool Acceptable(const ImageView& image, const Rect& area) const;
    void EncodeArea(const ImageView& image, const Rect& area, bool region, std::vector<uint8_t>& out);
    Payload Encode(const ImageInfo& info, const uint8_t* current, uint8_t* reference, std::span<uint8_t> dest,
                   bool region);
    Payload FallBackToJpeg(const ImageInfo& info, const uint8_t* current, std::span<uint8_t> dest, bool region,
                           size_t tooLong);
    void GrowBuffers(uint64_t bytes);
    void CopyToReference(const ImageInfo& info, const uint8_t* current, uint8_t* reference) const;
    // Puts the decoded JPEG's rows into the reference at the area's place;
    // when it cannot be decoded the current pixels stand in for it.
    void PlaceDecoded(const ImageInfo& info, Payload jpeg, const uint8_t* current, uint8_t* reference);
    JpegTaskPool* Pool();

    // Plain and delta forms.
    Payload EncodeRgb15(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb12(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb332(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeGray(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb15Rle(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb332Rle(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeJpeg(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb24(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb24Jpeg(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    // Adaptive forms (ImageEncoderAdaptive.cpp).
    Payload EncodeGrayJpeg(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeJpegRgb332(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);
    Payload EncodeRgb24Lossy(const ImageInfo&, const uint8_t*, uint8_t*, std::span<uint8_t>, bool);

    uint8_t m_format = kDefaultFormat;
    uint8_t m_producedFormat = kDefaultFormat;
    bool m_frameFlag = true;
    ReferenceUpdate m_referenceUpdate = ReferenceUpdate::CopyCurrent;
    std::vector<uint8_t> m_work1;
    std::vector<uint8_t> m_reference;
    std::vector<uint8_t> m_work3;
    // Header and payload of the frame being made.
    std::vector<uint8_t> m_frame;
    RunLengthEncoding m_rle;
    JpegCodec m_jpeg;
    std::unique_ptr<JpegTaskPool> m_pool;
    bool m_poolFailed = false;
    bool m_adaptive = false;
    // A format without a producer is reported once until the next change.
    bool m_missingReported = false;
    uint32_t m_quality = kDefaultQuality;
};
