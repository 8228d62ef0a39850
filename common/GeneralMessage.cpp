#include "common/GeneralMessage.h"

#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/TagText.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

bool IsKnownGeneralMessageType(uint32_t type)
{
    return (type >= 1 && type <= 8) || type == 10 || type == 11;
}

std::vector<uint8_t> GeneralMessage::Build(GeneralMessageType type, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> message(kTypeSize + size);
    StoreLe32(message.data(), static_cast<uint32_t>(type));
    if (size > 0) {
        std::memcpy(message.data() + kTypeSize, data, size);
    }
    return message;
}

std::optional<GeneralMessage> GeneralMessage::Parse(const uint8_t* message, size_t size)
{
    if (message == nullptr || size < kTypeSize) {
        return std::nullopt;
    }
    GeneralMessage parsed;
    parsed.type = LoadLe32(message);
    parsed.data.assign(message + kTypeSize, message + size);
    return parsed;
}

// ----------------------------------------------------------- ControlCommand

std::optional<ControlCommand> ControlCommand::Parse(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < kSize) {
        return std::nullopt;
    }
    ControlCommand c;
    c.sequence = LoadLe32(bytes);
    c.type = bytes[4];
    std::memcpy(c.unused.data(), bytes + 5, c.unused.size());
    c.flags = LoadLe32(bytes + 8);
    c.value = LoadLe32(bytes + 12);
    c.data = LoadLe32(bytes + 16);
    c.time = LoadLe32(bytes + 20);
    c.checksum = LoadLe32(bytes + 24);
    return c;
}

std::vector<ControlCommand> ControlCommand::ParseAll(const uint8_t* bytes, size_t size, size_t& remainder)
{
    std::vector<ControlCommand> records;
    size_t offset = 0;
    for (; bytes != nullptr && size - offset >= kSize; offset += kSize) {
        records.push_back(*Parse(bytes + offset, kSize));
    }
    remainder = size - offset;
    return records;
}

std::array<uint8_t, ControlCommand::kSize> ControlCommand::Serialize() const
{
    std::array<uint8_t, kSize> out{};
    StoreLe32(out.data(), sequence);
    out[4] = type;
    std::memcpy(out.data() + 5, unused.data(), unused.size());
    StoreLe32(out.data() + 8, flags);
    StoreLe32(out.data() + 12, value);
    StoreLe32(out.data() + 16, data);
    StoreLe32(out.data() + 20, time);
    StoreLe32(out.data() + 24, checksum);
    return out;
}

uint32_t ControlCommand::ComputeChecksum() const
{
    const auto bytes = Serialize();
    return Checksum(std::span<const uint8_t>(bytes.data(), kChecksumOffset));
}

// ------------------------------------------------------------- ImageRequest

std::optional<ImageRequest> ImageRequest::Parse(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < kSize) {
        return std::nullopt;
    }
    ImageRequest r;
    r.width = LoadLe32(bytes);
    r.height = LoadLe32(bytes + 4);
    r.formatId = bytes[8];
    r.forceFullFrame = bytes[9];
    std::memcpy(r.unused.data(), bytes + 10, r.unused.size());
    r.checksum = LoadLe32(bytes + 12);
    return r;
}

std::array<uint8_t, ImageRequest::kSize> ImageRequest::Serialize() const
{
    std::array<uint8_t, kSize> out{};
    StoreLe32(out.data(), width);
    StoreLe32(out.data() + 4, height);
    out[8] = formatId;
    out[9] = forceFullFrame;
    std::memcpy(out.data() + 10, unused.data(), unused.size());
    StoreLe32(out.data() + 12, checksum);
    return out;
}

uint32_t ImageRequest::ComputeChecksum() const
{
    const auto bytes = Serialize();
    const ExcludedRange own[] = {{kChecksumOffset, kSize}};
    return RangeChecksum(bytes, own);
}

// ------------------------------------------------------- ImageQualityRecord

std::optional<ImageQualityRecord> ImageQualityRecord::Parse(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < kSize) {
        return std::nullopt;
    }
    return ImageQualityRecord{LoadLe32(bytes), LoadLe32(bytes + 4)};
}

std::array<uint8_t, ImageQualityRecord::kSize> ImageQualityRecord::Serialize() const
{
    std::array<uint8_t, kSize> out{};
    StoreLe32(out.data(), quality);
    StoreLe32(out.data() + 4, automatic);
    return out;
}

// ---------------------------------------------------------- ClipboardRecord

std::vector<uint8_t> ClipboardRecord::Build(const std::string& text)
{
    const size_t size = std::min<size_t>(text.size(), kMaxTextSize);
    std::vector<uint8_t> record(kHeadSize + size);
    std::memcpy(record.data() + kHeadSize, text.data(), size);
    StoreLe32(record.data(), kTypeText);
    StoreLe32(record.data() + 4, static_cast<uint32_t>(size));
    StoreLe32(record.data() + 8, Checksum(std::span<const uint8_t>(record.data() + kHeadSize, size)));
    StoreLe32(record.data() + 12, 0);
    return record;
}

std::optional<ClipboardRecord> ClipboardRecord::Parse(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < kHeadSize) {
        return std::nullopt;
    }
    const uint32_t textSize = LoadLe32(bytes + 4);
    if (static_cast<uint64_t>(textSize) + kHeadSize != size) {
        return std::nullopt;
    }
    if (Checksum(std::span<const uint8_t>(bytes + kHeadSize, textSize)) != LoadLe32(bytes + 8)) {
        return std::nullopt;
    }
    ClipboardRecord record;
    record.type = LoadLe32(bytes);
    record.text.assign(reinterpret_cast<const char*>(bytes + kHeadSize), textSize);
    return record;
}

// -------------------------------------------------------------- MonitorList

std::vector<size_t> MonitorListOrder(const std::vector<MonitorListEntry>& monitors)
{
    std::vector<size_t> order(monitors.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    if (monitors.empty()) {
        return order;
    }
    // The row width comes from the right-most monitor (the first of equals).
    size_t rightMost = 0;
    for (size_t i = 1; i < monitors.size(); ++i) {
        if (monitors[i].offsetX > monitors[rightMost].offsetX) {
            rightMost = i;
        }
    }
    const uint32_t rowWidth =
        static_cast<uint32_t>(monitors[rightMost].offsetX) + monitors[rightMost].width;
    auto key = [&](size_t i) {
        return static_cast<uint32_t>(monitors[i].offsetY) * rowWidth + static_cast<uint32_t>(monitors[i].offsetX);
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    return order;
}

std::string BuildMonitorList(const std::vector<MonitorListEntry>& monitors)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<monitors>";
    const auto order = MonitorListOrder(monitors);
    for (size_t id = 0; id < order.size(); ++id) {
        const MonitorListEntry& m = monitors[order[id]];
        text += "<monitor>";
        AddTag(text, "id", fmt::format("{}", id));
        AddTag(text, "name", m.name);
        AddTag(text, "device", fmt::format("{}", order[id]));
        AddTag(text, "width", fmt::format("{}", m.width));
        AddTag(text, "height", fmt::format("{}", m.height));
        AddTag(text, "offsetx", fmt::format("{}", m.offsetX));
        AddTag(text, "offsety", fmt::format("{}", m.offsetY));
        AddTag(text, "primary", m.primary ? "true" : "false");
        text += "<resolutions>";
        for (const auto& [w, h] : m.resolutions) {
            text += fmt::format("<resolution><width>{}</width><height>{}</height></resolution>", w, h);
        }
        text += "</resolutions></monitor>";
    }
    text += "</monitors>";
    return text;
}
