#include "agent/encode/FormatLadder.h"

#include <algorithm>
#include <array>

#include "agent/encode/IImageEncoder.h"
#include "common/Log.h"

namespace {

constexpr std::array<uint8_t, 7> kLadder = {11, 10, 9, 8, 7, 12, 18};
constexpr uint8_t kFirstJpeg = 7;
constexpr std::array<int, 6> kJpegQualities = {80, 70, 60, 50, 40, 90};  // ids 7 to 12

int LadderPosition(uint8_t format)
{
    auto it = std::find(kLadder.begin(), kLadder.end(), format);
    return it == kLadder.end() ? -1 : static_cast<int>(it - kLadder.begin());
}

void StepTo(IImageEncoder& encoder, uint8_t format)
{
    encoder.SetEncodingMethod(format);
    // RGB24-LOSSY keeps the quality of the JPEG step below it.
    if (JpegQuality(format) != 0) encoder.SetQuality(static_cast<uint32_t>(JpegQuality(format)));
}

}  // namespace

int JpegQuality(uint8_t format)
{
    if (format < kFirstJpeg || format >= kFirstJpeg + kJpegQualities.size()) return 0;
    return kJpegQualities[format - kFirstJpeg];
}

bool IsLadderFormat(uint8_t format) { return LadderPosition(format) >= 0; }

bool SwitchToHigherFormat(IImageEncoder& encoder)
{
    const int position = LadderPosition(encoder.GetFormat());
    if (position < 0) return false;
    if (position == static_cast<int>(kLadder.size()) - 1) {
        LOG_DEBUG("Can't go higher - already at the highest format.");
        return false;
    }
    LOG_INFO("FPS high -> switching to higher format.");
    StepTo(encoder, kLadder[position + 1]);
    return true;
}

bool SwitchToLowerFormat(IImageEncoder& encoder)
{
    const int position = LadderPosition(encoder.GetFormat());
    if (position < 0) return false;
    if (position == 0) {
        LOG_DEBUG("Can't go lower - already at the lowest format.");
        return false;
    }
    LOG_INFO("FPS low -> switching to lower format.");
    StepTo(encoder, kLadder[position - 1]);
    return true;
}
