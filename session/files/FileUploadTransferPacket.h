#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "session/PacketBase.h"

class FileUploadTransferPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_UPLOAD_TRANSF;
    static constexpr size_t kHeaderSize = 32;
    static constexpr size_t kCrcOffset = 28;
    static constexpr size_t kReplySize = 12;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
