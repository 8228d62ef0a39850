#pragma once
// Messages of the command channel between vlmdaemon and vlmagent, and the
// records they carry. Every number is little-endian; most records come from
// the viewer and pass the daemon unchanged, so their layout is fixed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class GeneralMessageType : uint32_t {
    Control = 1,
    ResumeRemoteDesktop = 2,
    SuspendRemoteDesktop = 3,
    ImageFormat = 4,
    ImageQuality = 5,
    SwitchMonitor = 6,
    RequestMonitorInfo = 7,
    MonitorInfo = 8,
    Clipboard = 10,  // daemon to agent: request without data; agent to daemon: a ClipboardRecord
    SetClipboard = 11,
};

bool IsKnownGeneralMessageType(uint32_t type);

// One pipe message: a u32 type and the data.
struct GeneralMessage {
    static constexpr size_t kTypeSize = 4;

    uint32_t type = 0;
    std::vector<uint8_t> data;

    static std::vector<uint8_t> Build(GeneralMessageType type, const uint8_t* data = nullptr, size_t size = 0);
    static std::vector<uint8_t> Build(GeneralMessageType type, const std::vector<uint8_t>& data)
    {
        return Build(type, data.data(), data.size());
    }
    // Empty for a message shorter than the type word (such messages are ignored).
    static std::optional<GeneralMessage> Parse(const uint8_t* message, size_t size);
    static std::optional<GeneralMessage> Parse(const std::vector<uint8_t>& message)
    {
        return Parse(message.data(), message.size());
    }
};

enum class ControlCommandType : uint8_t { Mouse = 1, Key = 2, KeyEx = 3, LockKeys = 4, UnicodeKey = 6 };

// The viewer's input record; the checksum covers bytes 0 to 23.
struct ControlCommand {
    static constexpr size_t kSize = 28;
    static constexpr size_t kChecksumOffset = 24;

    uint32_t sequence = 0;
    uint8_t type = 0;
    std::array<uint8_t, 3> unused{};  // not interpreted, but covered by the checksum
    uint32_t flags = 0;
    uint32_t value = 0;
    uint32_t data = 0;
    uint32_t time = 0;
    uint32_t checksum = 0;

    // Empty when fewer than kSize bytes are given; reads only the first kSize.
    static std::optional<ControlCommand> Parse(const uint8_t* bytes, size_t size);
    // The whole records of a Control message; remainder gets the bytes after
    // the last whole one.
    static std::vector<ControlCommand> ParseAll(const uint8_t* bytes, size_t size, size_t& remainder);
    std::array<uint8_t, kSize> Serialize() const;
    uint32_t ComputeChecksum() const;
    bool ChecksumMatches() const { return checksum == ComputeChecksum(); }
};

// The viewer's request for a picture; the checksum counts its own field as zero.
struct ImageRequest {
    static constexpr size_t kSize = 16;
    static constexpr size_t kChecksumOffset = 12;

    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t formatId = 0;
    uint8_t forceFullFrame = 0;
    std::array<uint8_t, 2> unused{};
    uint32_t checksum = 0;

    static std::optional<ImageRequest> Parse(const uint8_t* bytes, size_t size);
    std::array<uint8_t, kSize> Serialize() const;
    uint32_t ComputeChecksum() const;
    bool ChecksumMatches() const { return checksum == ComputeChecksum(); }
};

struct ImageQualityRecord {
    static constexpr size_t kSize = 8;

    uint32_t quality = 0;
    uint32_t automatic = 0;  // 1 or 0, always a whole word

    static std::optional<ImageQualityRecord> Parse(const uint8_t* bytes, size_t size);
    std::array<uint8_t, kSize> Serialize() const;
};

// A 16-byte head and the text, without a terminating NUL.
struct ClipboardRecord {
    static constexpr size_t kHeadSize = 16;
    static constexpr uint32_t kTypeText = 1;
    static constexpr uint32_t kMaxTextSize = 0xFFFFFF;

    uint32_t type = kTypeText;
    std::string text;

    // A text record; texts above kMaxTextSize are cut to it.
    static std::vector<uint8_t> Build(const std::string& text);
    // Empty unless the record is exactly head plus size bytes and its
    // checksum matches; the type is left to the caller.
    static std::optional<ClipboardRecord> Parse(const uint8_t* bytes, size_t size);
};

// One monitor as the agent's capture knows it.
struct MonitorListEntry {
    std::string name;  // the output name the X server reports
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    bool primary = false;
    std::vector<std::pair<uint32_t, uint32_t>> resolutions;  // width, height, in capture order
};

// Indexes of the monitors in reading order (top to bottom, then left to right).
std::vector<size_t> MonitorListOrder(const std::vector<MonitorListEntry>& monitors);
// The text of a MonitorInfo message; device is the monitor's index in the
// given list, which the viewer sends back to choose it.
std::string BuildMonitorList(const std::vector<MonitorListEntry>& monitors);
