// The producers that choose per region between a JPEG and an exact or
// reduced delta: GRAY-JPEG (13), RGB332-JPEG (14) and RGB24-LOSSY (18).

#include "agent/encode/DeflateEstimate.h"
#include "agent/encode/DeltaStreams.h"
#include "agent/encode/ImageEncoder.h"
#include "agent/encode/PixelConverters.h"
#include "common/Log.h"

#include <zlib.h>

#include <cstring>
#include <future>

namespace {

constexpr uint32_t kGrayWholeQuality = 50;
constexpr uint32_t kGrayRegionQuality = 45;
constexpr uint32_t kRgb332WholeQuality = 50;
constexpr uint32_t kRgb332RegionQuality = 35;
constexpr uint32_t kLossyQuality = 80;
// A 3-3-2 run-length delta this short is sent without trying anything else.
constexpr size_t kRgb332SmallDelta = 1024;
// Format 18: regions with more pixel bytes than this get their JPEG made
// beside the delta.
constexpr uint64_t kParallelJpegBytes = 30000;
// Format 18: a delta that zlib would bring to at most this many bytes is
// always sent as it is.
constexpr uint64_t kLossySmallDelta = 8192;
constexpr uint32_t kMostlyUnchangedPercent = 69;
constexpr uint32_t kFewUnchangedPercent = 31;
constexpr uint32_t kMostlyRepeatsPercent = 89;
constexpr int kEstimateLevel = 1;

// Level-1 zlib size of the bytes, or 0 when it does not fit in room.
uint64_t ZlibEstimate(std::span<const uint8_t> bytes, std::span<uint8_t> scratch, uint64_t room)
{
    uLongf size = static_cast<uLongf>(std::min<uint64_t>(room, scratch.size()));
    if (compress2(scratch.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), kEstimateLevel) != Z_OK)
        return 0;
    return size;
}

// Waits for a started JPEG task on every way out of the producer.
struct TaskJoin {
    std::future<void>& task;
    ~TaskJoin()
    {
        if (task.valid()) task.wait();
    }
};

}  // namespace

ImageEncoder::Payload ImageEncoder::EncodeGrayJpeg(const ImageInfo& info, const uint8_t* current,
                                                   uint8_t* reference, std::span<uint8_t> dest, bool region)
{
    const uint32_t pitch = static_cast<uint32_t>(info.StrideBytes());
    if (!region) return m_jpeg.CompressGray(current, info.width, info.height, pitch, kGrayWholeQuality, dest);

    const size_t pixels = info.Pixels();
    const std::span<uint8_t> work(m_work1);
    const Payload gray = Pixels::ToGray5(current, info.width, info.height, info.rowLength, work.first(pixels));
    const Payload viewer =
        Pixels::ToGray5(reference, info.width, info.height, info.rowLength, work.subspan(pixels, pixels));
    const Payload delta = gray.empty() || viewer.empty() ? Payload{} : Streams::GrayDelta(gray, viewer, m_work3);
    const Payload jpeg = m_jpeg.CompressGray(current, info.width, info.height, pitch, kGrayRegionQuality, dest);
    if (!delta.empty() && (jpeg.empty() || delta.size() < jpeg.size())) {
        if (delta.size() > dest.size()) return {};
        std::memcpy(dest.data(), delta.data(), delta.size());
        m_producedFormat = ImageFormat::Gray;
        return dest.first(delta.size());
    }
    return jpeg;
}

ImageEncoder::Payload ImageEncoder::EncodeJpegRgb332(const ImageInfo& info, const uint8_t* current,
                                                     uint8_t* reference, std::span<uint8_t> dest, bool region)
{
    const uint32_t pitch = static_cast<uint32_t>(info.StrideBytes());
    if (!region) {
        if (Pixels::QuantizeTo332(current, info.width, info.height, info.rowLength, m_work1, info.rowLength).empty())
            return {};
        const Payload jpeg =
            m_jpeg.Compress422Fast(m_work1.data(), info.width, info.height, pitch, kRgb332WholeQuality, dest);
        m_referenceUpdate = ReferenceUpdate::DecodePayload;
        m_producedFormat = ImageFormat::Rgb332Jpeg;
        return jpeg;
    }

    const Payload delta = Streams::Rgb332Delta(current, reference, info, m_work3);
    if (delta.empty()) return {};
    const Payload rle = m_rle.Compress(delta, dest);
    if (rle.empty()) return {};
    m_producedFormat = ImageFormat::Rgb332Rle;
    if (rle.size() <= kRgb332SmallDelta) {
        LOG_TRACE("using FMT_RGB332_RLE, it's is smaller");
        return rle;
    }
    const uint64_t estimate = ZlibEstimate(rle, m_work3, rle.size());
    if (estimate != 0) {
        LOG_TRACE("using FMT_RGB332_RLE because zlib compressed under limit");
        if (estimate < kRgb332SmallDelta) return rle;
    }
    if (Pixels::QuantizeTo332(current, info.width, info.height, info.rowLength, m_work1, info.rowLength).empty())
        return rle;
    const Payload jpeg =
        m_jpeg.Compress422Fast(m_work1.data(), info.width, info.height, pitch, kRgb332RegionQuality, m_work3);
    // A JPEG that failed would leave the region unsent; the delta goes then.
    if (!jpeg.empty() && jpeg.size() <= rle.size()) {
        LOG_TRACE("using FMT_JPEG_RGB332 because JPEG is smaller");
        std::memcpy(dest.data(), jpeg.data(), jpeg.size());
        m_referenceUpdate = ReferenceUpdate::DecodePayload;
        m_producedFormat = ImageFormat::Rgb332Jpeg;
        return dest.first(jpeg.size());
    }
    LOG_TRACE("using FMT_RGB332_RLE because JPEG is bigger than Zarnet332");
    return rle;
}

ImageEncoder::Payload ImageEncoder::EncodeRgb24Lossy(const ImageInfo& info, const uint8_t* current,
                                                     uint8_t* reference, std::span<uint8_t> dest, bool region)
{
    const uint32_t pitch = static_cast<uint32_t>(info.StrideBytes());
    if (!region) {
        const Payload jpeg = m_jpeg.CompressByQuality(current, info.width, info.height, pitch, kLossyQuality, dest);
        m_referenceUpdate = ReferenceUpdate::DecodePayload;
        m_producedFormat = ImageFormat::Rgb24Jpeg;
        return jpeg;
    }

    const uint64_t pixels = info.Pixels();
    // The task writes only these two; they outlive the join below.
    Payload taskJpeg;
    const std::span<uint8_t> jpegArea(m_work3);
    std::future<void> task;
    TaskJoin join{task};
    CompressionStats stats;
    const Payload delta = Streams::ZarnetCompressRGB32Ex(current, reference, info, dest, stats);
    const uint32_t unchanged = static_cast<uint32_t>(stats.unchanged * 100 / pixels);
    const uint32_t repeats =
        static_cast<uint32_t>(stats.repeated * 100 / pixels) + static_cast<uint32_t>(stats.unused * 100 / pixels);
    const bool farFromHalf = unchanged < kFewUnchangedPercent || unchanged > kMostlyUnchangedPercent;

    auto sendDelta = [&]() -> Payload {
        m_producedFormat = ImageFormat::Rgb24;
        LOG_TRACE("FMT_RGB24_LOSSY: Using FMT_RGB24");
        return delta;
    };

    // T, the size the delta would take: its zlib size when that fits in
    // the room, else the delta's own length (8193 for a failed delta).
    uint64_t estimate = 0;
    if (delta.empty()) {
        LOG_WARNING("Compression ZarnetCompressRGB32Ex cannot be completed!");
        if (farFromHalf && repeats > kMostlyRepeatsPercent) return sendDelta();
        estimate = kLossySmallDelta + 1;
    } else {
        if (farFromHalf && repeats > kMostlyRepeatsPercent) return sendDelta();
        if (delta.size() <= kLossySmallDelta) return sendDelta();
        estimate = delta.size();
    }
    if (unchanged > kMostlyUnchangedPercent || repeats > kMostlyRepeatsPercent) return sendDelta();
    // Only a region that may still go as JPEG gets one made; a large one
    // beside the zlib estimate, so that a delta sent in the end never waits
    // for a JPEG nobody needs.
    if (pixels * kBytesPerPixel > kParallelJpegBytes && Pool() != nullptr) {
        try {
            task = Pool()->Submit([&, current, pitch](JpegCodec& codec) {
                taskJpeg = codec.CompressByQuality(current, info.width, info.height, pitch, kLossyQuality, jpegArea);
            });
        } catch (const std::exception& e) {
            LOG_WARNING("JPEG task not started: {}", e.what());
        }
    }
    // Deflating the whole delta only to learn its size cost most of a
    // frame; the two questions asked of T need it only up to 8192 bytes
    // and up to the JPEG's length, and are answered as the full size would.
    const uint64_t room = std::min<uint64_t>(estimate, m_work1.size());
    DeflateEstimate zipped(delta, room);
    if (zipped.FitsIn(kLossySmallDelta)) return sendDelta();
    Payload jpeg;
    if (task.valid()) {
        try {
            task.get();
            jpeg = taskJpeg;
        } catch (const std::exception& e) {
            LOG_WARNING("JPEG task failed: {}", e.what());
        }
    } else {
        LOG_TRACE("FMT_RGB24_LOSSY: Calculating JPEG synchronously");
        jpeg = m_jpeg.CompressByQuality(current, info.width, info.height, pitch, kLossyQuality, jpegArea);
    }
    // A JPEG that failed would leave the region unsent; the delta goes then.
    if (jpeg.empty()) return sendDelta();
    // T <= the JPEG's length: a zlib size within the room, or, when the
    // delta does not fit in the room, the delta's own length.
    const bool deltaSmaller =
        jpeg.size() >= room ? zipped.FitsIn(room) || estimate <= jpeg.size() : zipped.FitsIn(jpeg.size());
    if (deltaSmaller) return sendDelta();
    LOG_TRACE("FMT_RGB24_LOSSY: Using FMT_JPEG_RGB24");
    std::memcpy(dest.data(), jpeg.data(), jpeg.size());
    m_referenceUpdate = ReferenceUpdate::DecodePayload;
    m_producedFormat = ImageFormat::Rgb24Jpeg;
    return dest.first(jpeg.size());
}

JpegTaskPool* ImageEncoder::Pool()
{
    if (m_pool == nullptr && !m_poolFailed) {
        try {
            m_pool = std::make_unique<JpegTaskPool>(kJpegTasks);
        } catch (const std::exception& e) {
            m_poolFailed = true;
            LOG_WARNING("No JPEG threads, large regions are coded in turn: {}", e.what());
        }
    }
    return m_pool.get();
}
