#pragma once
// The agent's layer over TurboJPEG: 32-bit screen pixels (blue, green, red,
// unused) to JPEG with the subsampling and DCT each image format asks for,
// and back. One codec keeps its TurboJPEG handles and output buffer across
// calls; it is not for use by two threads at once.

#include <cstddef>
#include <cstdint>
#include <span>

class JpegCodec {
public:
    static constexpr uint32_t kMinQuality = 1;
    static constexpr uint32_t kMaxQuality = 100;
    // CompressByQuality keeps full colour resolution from this quality on.
    static constexpr uint32_t kFullChromaQuality = 81;

    enum class Subsampling { Gray, S422, S444 };
    enum class Dct { Fast, Accurate };

    JpegCodec() = default;
    ~JpegCodec();
    JpegCodec(const JpegCodec&) = delete;
    JpegCodec& operator=(const JpegCodec&) = delete;

    // A quality outside 1 to 100 is taken as the nearest end. The JPEG is
    // copied into dst; empty when compression fails or it does not fit.
    std::span<const uint8_t> Compress(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                      uint32_t quality, Subsampling subsampling, Dct dct, std::span<uint8_t> dst);

    std::span<const uint8_t> CompressGray(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                          uint32_t quality, std::span<uint8_t> dst);
    std::span<const uint8_t> CompressByQuality(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                               uint32_t quality, std::span<uint8_t> dst);
    std::span<const uint8_t> Compress444Fast(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                             uint32_t quality, std::span<uint8_t> dst);
    std::span<const uint8_t> Compress422Fast(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch,
                                             uint32_t quality, std::span<uint8_t> dst);

    // Decodes with the accurate DCT into packed rows of width * 4 bytes.
    // Empty when the JPEG does not decode or its pixels do not fit in dst.
    std::span<uint8_t> Decompress32(std::span<const uint8_t> jpeg, std::span<uint8_t> dst, uint32_t* width = nullptr,
                                    uint32_t* height = nullptr);

    static uint32_t ClampQuality(uint32_t quality);

private:
    void* m_compressor = nullptr;
    void* m_decompressor = nullptr;
    unsigned char* m_buffer = nullptr;
    unsigned long m_bufferSize = 0;
};
