#include "ViewerPicture.h"

#include "common/Digests.h"

#include <turbojpeg.h>

#include <cstring>

namespace {

constexpr size_t kHeader = 60;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }
uint32_t FromRgb15(uint16_t v) { return Rgb(((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3); }
uint32_t FromRgb12(uint16_t v) { return Rgb(((v >> 8) & 15) << 4, ((v >> 4) & 15) << 4, (v & 15) << 4); }
uint32_t FromRgb332(uint8_t v) { return Rgb((v >> 5) << 5, ((v >> 2) & 7) << 5, (v & 3) << 6); }
uint32_t FromGray5(uint8_t g) { return Rgb(g << 3, g << 3, g << 3); }

}  // namespace

bool ViewerPicture::ParseHeader(std::span<const uint8_t> frame, ParsedFrameHeader& h, std::string& error)
{
    if (frame.size() < kHeader) {
        error = "frame shorter than its header";
        return false;
    }
    const uint8_t* p = frame.data();
    h.counter = Le32(p);
    h.width = Le32(p + 4);
    h.height = Le32(p + 8);
    h.left = Le32(p + 20);
    h.bottom = Le32(p + 24);
    h.regionWidth = Le32(p + 28);
    h.regionHeight = Le32(p + 32);
    h.payloadLength = Le32(p + 36);
    h.payloadChecksum = Le32(p + 40);
    h.format = p[44];
    h.frameFlag = p[45];
    h.whole = Le32(p + 48);
    if (Le32(p + 12) != h.width || Le32(p + 16) != h.height) error = "repeated size differs";
    else if (p[46] != 0 || p[47] != 0 || Le32(p + 52) != 0 || Le32(p + 56) != 0) error = "reserved bytes not 0";
    else if (h.payloadLength != frame.size() - kHeader) error = "payload length differs from the frame";
    else if (Checksum(frame.subspan(kHeader)) != h.payloadChecksum) error = "payload checksum differs";
    else if (h.whole > 1) error = "whole-frame word not 0 or 1";
    else if (uint64_t{h.left} + h.regionWidth > h.width || uint64_t{h.bottom} + h.regionHeight > h.height)
        error = "region outside the image";
    else if (h.regionWidth == 0 || h.regionHeight == 0) error = "empty region";
    else return true;
    return false;
}

bool ViewerPicture::Fail(std::string what)
{
    m_error = std::move(what);
    return false;
}

uint32_t& ViewerPicture::RegionPixel(size_t index)
{
    const size_t row = index / m_last.regionWidth;
    const size_t x = m_last.left + index % m_last.regionWidth;
    const size_t y = m_top + m_last.regionHeight - 1 - row;
    return m_pixels[y * m_width + x];
}

bool ViewerPicture::Apply(std::span<const uint8_t> frame, uint8_t requestedFormat)
{
    m_error.clear();
    ParsedFrameHeader h;
    if (!ParseHeader(frame, h, m_error)) return false;
    if (h.whole == 1) {
        if (h.left != 0 || h.bottom != 0 || h.regionWidth != h.width || h.regionHeight != h.height)
            return Fail("whole frame with a region");
        if (h.frameFlag != 1) return Fail("whole frame without its frame flag");
        m_width = h.width;
        m_height = h.height;
        m_pixels.assign(static_cast<size_t>(m_width) * m_height, 0);
    } else if (h.width != m_width || h.height != m_height) {
        return Fail("region of another image size");
    }
    m_last = h;
    m_top = h.height - h.regionHeight - h.bottom;
    const std::span<const uint8_t> payload = frame.subspan(kHeader);
    const bool region = h.whole == 0;

    switch (h.format) {
    case 1:
        return DecodeRgb15(payload);
    case 2:
        return region ? DecodeRgb12Delta(payload) : DecodeRgb12Planar(payload);
    case 3:
        return DecodeRgb332(payload);
    case 4:
        return region ? DecodeGrayDelta(payload) : DecodeGray(payload);
    case 5: {
        std::vector<uint16_t> words;
        if (!DecodeRle16(payload, words)) return false;
        for (size_t i = 0; i < words.size(); ++i) RegionPixel(i) = FromRgb15(words[i]);
        return true;
    }
    case 6: {
        std::vector<uint8_t> bytes;
        if (!DecodeRle8(payload, bytes)) return false;
        if (region && requestedFormat == 14) return DecodeRgb332Delta(bytes);
        if (bytes.size() != size_t{h.regionWidth} * h.regionHeight) return Fail("RLE8 count");
        for (size_t i = 0; i < bytes.size(); ++i) RegionPixel(i) = FromRgb332(bytes[i]);
        return true;
    }
    case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 17:
        return DecodeJpeg(payload);
    case 16:
        return region ? DecodeRgb24Delta(payload) : DecodeRgb24Stream(payload);
    default:
        return Fail("unknown produced format " + std::to_string(h.format));
    }
}

bool ViewerPicture::DecodeRgb15(std::span<const uint8_t> payload)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    if (payload.size() != 2 * n) return Fail("RGB15 payload size");
    for (size_t i = 0; i < n; ++i) RegionPixel(i) = FromRgb15(Le16(&payload[2 * i]));
    return true;
}

bool ViewerPicture::DecodeRgb332(std::span<const uint8_t> payload)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    if (payload.size() != n) return Fail("RGB332 payload size");
    for (size_t i = 0; i < n; ++i) RegionPixel(i) = FromRgb332(payload[i]);
    return true;
}

bool ViewerPicture::DecodeRgb12Planar(std::span<const uint8_t> payload)
{
    const size_t w = m_last.regionWidth;
    const size_t n = w * m_last.regionHeight;
    if (payload.size() != n * 3 / 2) return Fail("RGB12 payload size");
    const uint8_t* blue = payload.data();
    const uint8_t* green = payload.data() + n / 2;
    const uint8_t* red = payload.data() + n;
    const size_t pairs = w / 2;
    for (size_t row = 0; row < m_last.regionHeight; ++row) {
        for (size_t j = 0; j < pairs; ++j) {
            const size_t k = row * pairs + j;
            RegionPixel(row * w + 2 * j) = Rgb((red[k] & 15) << 4, (green[k] & 15) << 4, (blue[k] & 15) << 4);
            RegionPixel(row * w + 2 * j + 1) = Rgb(red[k] & 0xF0, green[k] & 0xF0, blue[k] & 0xF0);
        }
    }
    return true;
}

bool ViewerPicture::DecodeRgb12Delta(std::span<const uint8_t> payload)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    size_t pos = 0;
    size_t index = 0;
    while (pos < payload.size()) {
        if (pos + 2 > payload.size()) return Fail("RGB12 delta: half a word");
        const uint16_t w = Le16(&payload[pos]);
        pos += 2;
        const size_t count = w & 0x7FFF;
        if (count == 0) return Fail("RGB12 delta: zero count");
        if (index + count > n) return Fail("RGB12 delta: past the region");
        if (w & 0x8000) {
            index += count;
            continue;
        }
        const size_t bytes = count / 2 * 3 + (count % 2) * 2;
        if (pos + bytes > payload.size()) return Fail("RGB12 delta: short literal run");
        const uint8_t* p = &payload[pos];
        for (size_t i = 0; i + 1 < count; i += 2, p += 3) {
            RegionPixel(index++) = FromRgb12(static_cast<uint16_t>(p[0] | (p[1] & 15) << 8));
            RegionPixel(index++) = FromRgb12(static_cast<uint16_t>(p[2] | (p[1] >> 4) << 8));
        }
        if (count % 2) RegionPixel(index++) = FromRgb12(static_cast<uint16_t>(p[0] | (p[1] & 15) << 8));
        pos += bytes;
    }
    return true;
}

bool ViewerPicture::DecodeGray(std::span<const uint8_t> payload)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    const size_t nibbles = (n + 1) / 2;
    if (payload.size() != nibbles + (n + 7) / 8) return Fail("GRAY payload size");
    for (size_t i = 0; i < n; ++i) {
        const uint8_t half = (i % 2 == 0) ? (payload[i / 2] & 15) : (payload[i / 2] >> 4);
        const uint8_t low = (payload[nibbles + i / 8] >> (i % 8)) & 1;
        RegionPixel(i) = FromGray5(static_cast<uint8_t>(half << 1 | low));
    }
    return true;
}

bool ViewerPicture::DecodeGrayDelta(std::span<const uint8_t> payload)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    if (payload.size() % 2 != 0) return Fail("GRAY delta: half a word");
    size_t index = 0;
    for (size_t pos = 0; pos < payload.size(); pos += 2) {
        const uint16_t w = Le16(&payload[pos]);
        if (w & 0x8000) {
            index += w & 0x7FFF;
            if (index > n) return Fail("GRAY delta: past the region");
            continue;
        }
        if (index >= n) return Fail("GRAY delta: values past the region");
        for (int k = 0; k < 3 && index < n; ++k) RegionPixel(index++) = FromGray5((w >> (5 * k)) & 31);
    }
    return true;
}

bool ViewerPicture::DecodeRle16(std::span<const uint8_t> payload, std::vector<uint16_t>& out)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    if (payload.size() % 2 != 0) return Fail("RLE16: half a symbol");
    std::vector<uint16_t> in(payload.size() / 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = Le16(&payload[2 * i]);
    size_t i = 0;
    while (i < in.size()) {
        const uint16_t s = in[i++];
        out.push_back(s);
        if (i < in.size() && in[i] == s) {
            out.push_back(s);
            ++i;
            if (i < in.size()) out.insert(out.end(), in[i++], s);
        }
        if (out.size() > n) return Fail("RLE16: past the region");
    }
    if (out.size() != n) return Fail("RLE16: " + std::to_string(out.size()) + " of " + std::to_string(n));
    return true;
}

bool ViewerPicture::DecodeRle8(std::span<const uint8_t> payload, std::vector<uint8_t>& out)
{
    size_t i = 0;
    while (i < payload.size()) {
        const uint8_t s = payload[i++];
        out.push_back(s);
        if (i < payload.size() && payload[i] == s) {
            out.push_back(s);
            ++i;
            if (i < payload.size()) out.insert(out.end(), payload[i++], s);
        }
    }
    return true;
}

bool ViewerPicture::DecodeRgb332Delta(std::span<const uint8_t> bytes)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    size_t pos = 0;
    size_t index = 0;
    while (pos < bytes.size()) {
        if (pos + 2 > bytes.size()) return Fail("332 delta: half a word");
        const uint16_t w = Le16(&bytes[pos]);
        pos += 2;
        const size_t count = w & 0x7FFF;
        if (count == 0 || index + count > n) return Fail("332 delta: bad count");
        if (w & 0x8000) {
            index += count;
            continue;
        }
        if (pos + count > bytes.size()) return Fail("332 delta: short literal run");
        for (size_t i = 0; i < count; ++i) RegionPixel(index++) = FromRgb332(bytes[pos++]);
    }
    if (index != n) return Fail("332 delta: " + std::to_string(index) + " of " + std::to_string(n));
    return true;
}

bool ViewerPicture::DecodeRgb24Stream(std::span<const uint8_t> payload)
{
    const size_t w = m_last.regionWidth;
    const size_t n = w * m_last.regionHeight;
    size_t pos = 0;
    size_t index = 0;
    while (pos < payload.size()) {
        if (pos + 2 > payload.size()) return Fail("RGB24: half a word");
        const uint16_t word = Le16(&payload[pos]);
        pos += 2;
        const size_t count = word & 0x3FFF;
        const unsigned kind = word >> 14;
        if (count == 0 || index + count > n) return Fail("RGB24: bad count");
        for (size_t i = 0; i < count; ++i, ++index) {
            if (kind == 0) {
                if (pos + 3 > payload.size()) return Fail("RGB24: short literal run");
                RegionPixel(index) = Rgb(payload[pos + 2], payload[pos + 1], payload[pos]);
                pos += 3;
            } else if (kind == 1) {
                if (index < w) return Fail("RGB24: same-as-above in the first row");
                RegionPixel(index) = RegionPixel(index - w);
            } else if (kind == 2) {
                if (index == 0) return Fail("RGB24: repeat of nothing");
                RegionPixel(index) = RegionPixel(index - 1);
            } else {
                return Fail("RGB24: unchanged run in a whole frame");
            }
        }
    }
    if (index != n) return Fail("RGB24: " + std::to_string(index) + " of " + std::to_string(n));
    return true;
}

bool ViewerPicture::DecodeRgb24Delta(std::span<const uint8_t> payload)
{
    const size_t n = size_t{m_last.regionWidth} * m_last.regionHeight;
    size_t pos = 0;
    size_t index = 0;
    while (pos < payload.size()) {
        if (pos + 2 > payload.size()) return Fail("RGB24 delta: half a word");
        const uint16_t word = Le16(&payload[pos]);
        pos += 2;
        const size_t count = word & 0x3FFF;
        const unsigned kind = word >> 14;
        if (count == 0 || index + count > n) return Fail("RGB24 delta: bad count");
        if (kind == 3) {
            index += count;
            continue;
        }
        if (kind == 1) return Fail("RGB24 delta: same-as-above run in a region");
        for (size_t i = 0; i < count; ++i, ++index) {
            if (kind == 0) {
                if (pos + 3 > payload.size()) return Fail("RGB24 delta: short literal run");
                RegionPixel(index) = Rgb(payload[pos + 2], payload[pos + 1], payload[pos]);
                pos += 3;
            } else {
                if (index == 0) return Fail("RGB24 delta: repeat of nothing");
                RegionPixel(index) = RegionPixel(index - 1);
            }
        }
    }
    if (index != n) return Fail("RGB24 delta: " + std::to_string(index) + " of " + std::to_string(n));
    return true;
}

bool ViewerPicture::DecodeJpeg(std::span<const uint8_t> payload)
{
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) return Fail("no TurboJPEG handle");
    int w = 0;
    int h = 0;
    int samp = 0;
    int cs = 0;
    bool ok = tjDecompressHeader3(tj, payload.data(), payload.size(), &w, &h, &samp, &cs) == 0 &&
              static_cast<uint32_t>(w) == m_last.regionWidth && static_cast<uint32_t>(h) == m_last.regionHeight;
    std::vector<uint8_t> bgrx(static_cast<size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * 4);
    ok = ok && tjDecompress2(tj, payload.data(), payload.size(), bgrx.data(), w, w * 4, h, TJPF_BGRX,
                             TJFLAG_ACCURATEDCT) == 0;
    tjDestroy(tj);
    if (!ok) return Fail("JPEG does not decode to the region");
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &bgrx[(static_cast<size_t>(y) * w + x) * 4];
            m_pixels[(m_top + y) * size_t{m_width} + m_last.left + x] = Rgb(p[2], p[1], p[0]);
        }
    return true;
}
