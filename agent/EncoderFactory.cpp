#include "agent/EncoderFactory.h"

#include "agent/IImageEncoder.h"

// Placeholder until the image encoder lands: encodes nothing.
namespace {
class NullEncoder : public IImageEncoder {
public:
    void Init(uint32_t, uint32_t, uint32_t) override {}
    void EncodeChangedRegion(ScreenImage&, std::vector<uint8_t>& out) override { out.clear(); }
    void EncodeFullFrame(ScreenImage&, std::vector<uint8_t>& out) override { out.clear(); }
    void SetAdaptive(bool a) override { m_adaptive = a; }
    bool IsAdaptive() const override { return m_adaptive; }
    uint8_t GetFormat() const override { return m_format; }
    void SetEncodingMethod(uint8_t f) override { m_format = f; }
    void SetQuality(uint32_t) override {}

private:
    bool m_adaptive = false;
    uint8_t m_format = 5;
};
}  // namespace

std::unique_ptr<IImageEncoder> CreateImageEncoder() { return std::make_unique<NullEncoder>(); }
