#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "session/PacketBase.h"

class FileDownloadTransferPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_DOWNLOAD_TRANSF;
    static constexpr size_t kRequestSize = 24;
    static constexpr size_t kCrcOffset = 20;
    static constexpr size_t kReplyHeaderSize = 20;
    // Largest block a viewer may ask for in one packet.
    static constexpr uint32_t kMaxBlockSize = 16u * 1024 * 1024;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
