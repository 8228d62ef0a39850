#include "agent/encode/JpegCodec.h"

#include "common/Log.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>

JpegCodec::~JpegCodec()
{
    if (m_buffer != nullptr) tjFree(m_buffer);
    if (m_compressor != nullptr) tjDestroy(m_compressor);
    if (m_decompressor != nullptr) tjDestroy(m_decompressor);
}

uint32_t JpegCodec::ClampQuality(uint32_t quality)
{
    return std::clamp(quality, kMinQuality, kMaxQuality);
}

std::span<const uint8_t> JpegCodec::Compress(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                             uint32_t quality, Subsampling subsampling, Dct dct,
                                             std::span<uint8_t> dst)
{
    if (src == nullptr || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX || pitch > INT_MAX) {
        LOG_ERROR("Jpeg encoding failed");
        return {};
    }
    if (m_compressor == nullptr && (m_compressor = tjInitCompress()) == nullptr) {
        LOG_ERROR("Jpeg encoding failed: {}", tjGetErrorStr2(nullptr));
        return {};
    }
    const int samp = subsampling == Subsampling::Gray ? TJSAMP_GRAY
                     : subsampling == Subsampling::S422 ? TJSAMP_422
                                                         : TJSAMP_444;
    const int flags = (dct == Dct::Fast ? TJFLAG_FASTDCT : TJFLAG_ACCURATEDCT) | TJFLAG_NOREALLOC;
    // The output buffer is kept between calls and grown to the library's
    // worst case for the size, so the library never reallocates it.
    const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), samp);
    if (worst == static_cast<unsigned long>(-1)) {
        LOG_ERROR("Jpeg encoding failed: {}x{} pixels", width, height);
        return {};
    }
    if (m_bufferSize < worst) {
        if (m_buffer != nullptr) tjFree(m_buffer);
        m_bufferSize = 0;
        if ((m_buffer = tjAlloc(static_cast<int>(std::min<unsigned long>(worst, INT_MAX)))) == nullptr ||
            worst > INT_MAX) {
            LOG_ERROR("Jpeg encoding failed: no buffer for {}x{} pixels", width, height);
            return {};
        }
        m_bufferSize = worst;
    }
    unsigned long size = m_bufferSize;
    if (tjCompress2(m_compressor, src, static_cast<int>(width), static_cast<int>(pitch), static_cast<int>(height),
                    TJPF_BGRX, &m_buffer, &size, samp, static_cast<int>(ClampQuality(quality)), flags) != 0) {
        LOG_ERROR("Jpeg encoding failed: {}", tjGetErrorStr2(m_compressor));
        return {};
    }
    if (size > dst.size()) return {};
    std::memcpy(dst.data(), m_buffer, size);
    return dst.first(size);
}

std::span<const uint8_t> JpegCodec::CompressGray(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                                 uint32_t quality, std::span<uint8_t> dst)
{
    return Compress(src, width, height, pitch, quality, Subsampling::Gray, Dct::Fast, dst);
}

std::span<const uint8_t> JpegCodec::CompressByQuality(const uint8_t* src, uint32_t width, uint32_t height,
                                                      uint32_t pitch, uint32_t quality, std::span<uint8_t> dst)
{
    const Subsampling s = ClampQuality(quality) < kFullChromaQuality ? Subsampling::S422 : Subsampling::S444;
    return Compress(src, width, height, pitch, quality, s, Dct::Accurate, dst);
}

std::span<const uint8_t> JpegCodec::Compress444Fast(const uint8_t* src, uint32_t width, uint32_t height,
                                                    uint32_t pitch, uint32_t quality, std::span<uint8_t> dst)
{
    return Compress(src, width, height, pitch, quality, Subsampling::S444, Dct::Fast, dst);
}

std::span<const uint8_t> JpegCodec::Compress422Fast(const uint8_t* src, uint32_t width, uint32_t height,
                                                    uint32_t pitch, uint32_t quality, std::span<uint8_t> dst)
{
    return Compress(src, width, height, pitch, quality, Subsampling::S422, Dct::Fast, dst);
}

std::span<uint8_t> JpegCodec::Decompress32(std::span<const uint8_t> jpeg, std::span<uint8_t> dst, uint32_t* width,
                                           uint32_t* height)
{
    if (jpeg.empty() || jpeg.size() > ULONG_MAX) {
        LOG_ERROR("Unable to decompress JPEG data");
        return {};
    }
    if (m_decompressor == nullptr && (m_decompressor = tjInitDecompress()) == nullptr) {
        LOG_ERROR("Unable to decompress JPEG data: {}", tjGetErrorStr2(nullptr));
        return {};
    }
    int w = 0;
    int h = 0;
    int samp = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(m_decompressor, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &samp,
                            &colorspace) != 0 ||
        w <= 0 || h <= 0) {
        LOG_ERROR("Unable to decompress JPEG data: {}", tjGetErrorStr2(m_decompressor));
        return {};
    }
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
    if (bytes > dst.size() || static_cast<uint64_t>(w) * 4 > INT_MAX) {
        LOG_ERROR("Unable to decompress JPEG data: {}x{} pixels do not fit", w, h);
        return {};
    }
    if (tjDecompress2(m_decompressor, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst.data(), w, w * 4, h,
                      TJPF_BGRX, TJFLAG_ACCURATEDCT) != 0) {
        LOG_ERROR("Unable to decompress JPEG data: {}", tjGetErrorStr2(m_decompressor));
        return {};
    }
    if (width != nullptr) *width = static_cast<uint32_t>(w);
    if (height != nullptr) *height = static_cast<uint32_t>(h);
    return dst.first(bytes);
}
