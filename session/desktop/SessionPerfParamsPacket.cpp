#include "session/desktop/SessionPerfParamsPacket.h"

#include <algorithm>

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "common/PacketElements.h"
#include "session/Session.h"
#include "session/SessionInfo.h"

namespace {
// What zlib accepts: -1 (its default) and 0 to 9. A level outside makes
// every compressed packet fail.
constexpr int32_t kMinZlibLevel = -1;
constexpr int32_t kMaxZlibLevel = 9;
constexpr int32_t kDefaultZlibLevel = 6;
}  // namespace

bool SessionPerfParamsPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    nextExpected = PT_ANY;
    const std::string_view text = PayloadText();
    Session& session = GetSession();

    int32_t level = kDefaultZlibLevel;
    if (GetElementInt(text, "ZLIB_COMPRESSION_LEVEL", level, kDefaultZlibLevel)) {
        const int32_t clamped = std::clamp(level, kMinZlibLevel, kMaxZlibLevel);
        if (clamped != level) {
            LOG_WARNING("Compression level {} is outside {}..{} -> {} used.", level, kMinZlibLevel, kMaxZlibLevel,
                        clamped);
        }
        session.SetCompressionLevel(static_cast<uint32_t>(clamped));
    }

    bool automatic = false;
    int32_t quality = 0;
    const bool hasAuto = GetElementBool(text, "IMG_QUALITY_AUTO", automatic, false);
    const bool hasQuality = GetElementInt(text, "IMG_QUALITY", quality, 0);
    if (!hasAuto && !hasQuality) {
        return true;
    }
    if (session.GetActiveSessionGraphics() != kGraphicsX11) {
        return true;
    }
    ImageQualityRecord record;
    record.quality = static_cast<uint32_t>(quality);
    record.automatic = automatic ? 1 : 0;
    const auto bytes = record.Serialize();
    session.SendToAgent(static_cast<uint32_t>(GeneralMessageType::ImageQuality), bytes.data(), bytes.size());
    LOG_INFO("New image quality settings - Auto: {}; Quality: {}", automatic ? "true" : "false", quality);
    return true;
}
