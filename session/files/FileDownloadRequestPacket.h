#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "session/PacketBase.h"

class FileDownloadRequestPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_DOWNLOAD_REQ;
    static constexpr size_t kHeaderSize = 24;
    static constexpr size_t kCrcOffset = 16;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
