#include "agent/encode/DeltaStreams.h"

#include "agent/encode/PixelConverters.h"

#include <cstring>

namespace Streams {

namespace {

constexpr size_t kBytesPerPixel = 4;

// Writes into a fixed destination; once a write would not fit, everything
// after it is dropped and the result is empty.
class Writer {
public:
    explicit Writer(std::span<uint8_t> dst) : m_dst(dst), m_out(dst.data()), m_end(dst.data() + dst.size()) {}

    bool Room(size_t n) const { return static_cast<size_t>(m_end - m_out) >= n; }
    bool Put8(uint8_t v)
    {
        if (!Room(1)) return Fail();
        *m_out++ = v;
        return true;
    }
    bool Put16(uint16_t v)
    {
        if (!Room(2)) return Fail();
        m_out[0] = static_cast<uint8_t>(v);
        m_out[1] = static_cast<uint8_t>(v >> 8);
        m_out += 2;
        return true;
    }
    bool Put24(const uint8_t* bgr)
    {
        if (!Room(3)) return Fail();
        m_out[0] = bgr[0];
        m_out[1] = bgr[1];
        m_out[2] = bgr[2];
        m_out += 3;
        return true;
    }
    // A word whose value is known only when its run ends.
    uint8_t* Reserve16()
    {
        if (!Room(2)) {
            Fail();
            return nullptr;
        }
        uint8_t* word = m_out;
        m_out += 2;
        return word;
    }
    static void Fill16(uint8_t* word, uint16_t v)
    {
        word[0] = static_cast<uint8_t>(v);
        word[1] = static_cast<uint8_t>(v >> 8);
    }
    bool Failed() const { return m_failed; }
    Result Done() const { return m_failed ? Result{} : Result{m_dst.data(), static_cast<size_t>(m_out - m_dst.data())}; }

private:
    bool Fail()
    {
        m_failed = true;
        m_out = m_end;
        return false;
    }

    std::span<uint8_t> m_dst;
    uint8_t* m_out;
    uint8_t* m_end;
    bool m_failed = false;
};

const uint8_t* Row(const uint8_t* base, const ImageInfo& info, uint32_t y)
{
    return base + static_cast<size_t>(y) * info.rowLength * kBytesPerPixel;
}

bool Usable(const ImageInfo& info) { return info.Valid() && info.rowLength >= info.width; }

// Unchanged counts and literal runs over pixels reduced to 8 or 12 bits.
template <bool Twelve>
Result ReducedDelta(const uint8_t* current, const uint8_t* previous, const ImageInfo& info, std::span<uint8_t> dst)
{
    if (!Usable(info)) return {};
    enum Kind { None, Unchanged, Literal };
    Writer w(dst);
    Kind kind = None;
    uint32_t count = 0;
    uint8_t* word = nullptr;
    bool pending = false;
    uint16_t held = 0;

    auto close = [&] {
        if (kind == Unchanged) {
            w.Put16(static_cast<uint16_t>(0x8000u | count));
        } else if (kind == Literal) {
            if (Twelve && pending) {
                w.Put8(static_cast<uint8_t>(held));
                w.Put8(static_cast<uint8_t>(held >> 8));
            }
            Writer::Fill16(word, static_cast<uint16_t>(count));
        }
        pending = false;
    };

    for (uint32_t y = info.height; y-- > 0 && !w.Failed();) {
        const uint8_t* cur = Row(current, info, y);
        const uint8_t* prev = Row(previous, info, y);
        for (uint32_t x = 0; x < info.width; ++x) {
            const uint32_t c = Pixels::Load(cur + x * kBytesPerPixel);
            const uint32_t p = Pixels::Load(prev + x * kBytesPerPixel);
            const uint16_t cv = Twelve ? Pixels::Rgb12(c) : Pixels::Rgb332(c);
            const uint16_t pv = Twelve ? Pixels::Rgb12(p) : Pixels::Rgb332(p);
            const Kind k = cv == pv ? Unchanged : Literal;
            if (k == kind && count < kMaxCount15) {
                ++count;
            } else {
                close();
                if (k == Literal && (word = w.Reserve16()) == nullptr) return {};
                kind = k;
                count = 1;
            }
            if (k != Literal) continue;
            if (!Twelve) {
                w.Put8(static_cast<uint8_t>(cv));
            } else if (!pending) {
                held = cv;
                pending = true;
            } else {
                w.Put8(static_cast<uint8_t>(held));
                w.Put8(static_cast<uint8_t>(((held >> 8) & 0x0F) | ((cv >> 4) & 0xF0)));
                w.Put8(static_cast<uint8_t>(cv));
                pending = false;
            }
        }
    }
    if (w.Failed()) return {};
    close();
    return w.Done();
}

// Runs of pixels equal to a partner pixel (the row emitted before, or the
// reference), repeats of the pixel visited before, and literals.
template <bool Delta>
Result Rgb24Runs(const uint8_t* current, const uint8_t* reference, const ImageInfo& info, std::span<uint8_t> dst,
                 CompressionStats* stats)
{
    if (!Usable(info)) return {};
    enum Kind { None = -1, Literal = 0, Partner = 1, Repeat = 2 };
    constexpr uint16_t kCode[] = {0x0000, Delta ? uint16_t{0xC000} : uint16_t{0x4000}, 0x8000};
    Writer w(dst);
    Kind kind = None;
    uint32_t count = 0;
    uint8_t* word = nullptr;
    uint32_t last = 0;
    bool haveLast = false;

    auto close = [&] {
        if (kind == None) return;
        Writer::Fill16(word, static_cast<uint16_t>(kCode[kind] | count));
        if (stats != nullptr) {
            if (kind == Partner) stats->unchanged += count;
            else if (kind == Literal) stats->literal += count;
            else stats->repeated += count;
        }
    };

    for (uint32_t y = info.height; y-- > 0;) {
        const uint8_t* cur = Row(current, info, y);
        const uint8_t* partner = nullptr;
        if (Delta) partner = Row(reference, info, y);
        else if (y + 1 < info.height) partner = Row(current, info, y + 1);
        for (uint32_t x = 0; x < info.width; ++x) {
            const uint8_t* px = cur + x * kBytesPerPixel;
            const uint32_t p = Pixels::Load(px);
            Kind k = Literal;
            if (partner != nullptr && p == Pixels::Load(partner + x * kBytesPerPixel)) k = Partner;
            else if (haveLast && p == last) k = Repeat;
            if (k == kind && count < kMaxCount14) {
                ++count;
            } else {
                close();
                if ((word = w.Reserve16()) == nullptr) return {};
                kind = k;
                count = 1;
            }
            if (k == Literal && !w.Put24(px)) return {};
            last = p;
            haveLast = true;
        }
    }
    close();
    return w.Done();
}

}  // namespace

Result PackGray(std::span<const uint8_t> gray, std::span<uint8_t> dst)
{
    const size_t n = gray.size();
    if (n < 8) return {};
    const size_t nibbles = (n + 1) / 2;
    const size_t bits = (n + 7) / 8;
    if (nibbles + bits > dst.size()) return {};
    uint8_t* out = dst.data();
    for (size_t k = 0; k < n / 2; ++k)
        out[k] = static_cast<uint8_t>(((gray[2 * k + 1] >> 1) << 4) | ((gray[2 * k] >> 1) & 0x0F));
    if (n % 2 != 0) out[n / 2] = static_cast<uint8_t>((gray[n - 1] >> 1) & 0x0F);
    uint8_t* low = out + nibbles;
    std::memset(low, 0, bits);
    for (size_t i = 0; i < n; ++i) low[i / 8] = static_cast<uint8_t>(low[i / 8] | ((gray[i] & 1u) << (i % 8)));
    return dst.first(nibbles + bits);
}

Result GrayDelta(std::span<const uint8_t> current, std::span<const uint8_t> previous, std::span<uint8_t> dst)
{
    const size_t n = current.size();
    if (n < 3 || previous.size() < n) return {};
    Writer w(dst);
    size_t unchanged = 0;
    auto flush = [&] {
        while (unchanged > kMaxCount15) {
            w.Put16(0xFFFF);
            unchanged -= kMaxCount15;
        }
        if (unchanged > 0) w.Put16(static_cast<uint16_t>(0x8000u | unchanged));
        unchanged = 0;
    };
    // Values past the end are sent as 0; the viewer stops at the pixel count.
    auto value = [&](size_t i) -> uint32_t { return i < n ? (current[i] & 0x1Fu) : 0u; };
    size_t i = 0;
    while (i < n) {
        if (((current[i] ^ previous[i]) & 0x1F) == 0) {
            ++unchanged;
            ++i;
            continue;
        }
        flush();
        w.Put16(static_cast<uint16_t>(value(i) | value(i + 1) << 5 | value(i + 2) << 10));
        if (w.Failed()) return {};
        i += 3;
    }
    return w.Done();
}

Result Rgb12Delta(const uint8_t* current, const uint8_t* previous, const ImageInfo& info, std::span<uint8_t> dst)
{
    return ReducedDelta<true>(current, previous, info, dst);
}

Result Rgb332Delta(const uint8_t* current, const uint8_t* reference, const ImageInfo& info, std::span<uint8_t> dst)
{
    return ReducedDelta<false>(current, reference, info, dst);
}

Result Rgb24Stream(const uint8_t* current, const ImageInfo& info, std::span<uint8_t> dst)
{
    return Rgb24Runs<false>(current, nullptr, info, dst, nullptr);
}

Result Rgb24Delta(const uint8_t* current, const uint8_t* previous, const ImageInfo& info, std::span<uint8_t> dst)
{
    return Rgb24Runs<true>(current, previous, info, dst, nullptr);
}

Result ZarnetCompressRGB32Ex(const uint8_t* current, const uint8_t* reference, const ImageInfo& info,
                             std::span<uint8_t> dst, CompressionStats& stats)
{
    stats = CompressionStats{};
    return Rgb24Runs<true>(current, reference, info, dst, &stats);
}

}  // namespace Streams
