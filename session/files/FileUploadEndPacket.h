#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "session/PacketBase.h"

class FileUploadEndPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_UPLOAD_END;
    static constexpr size_t kMinimumSize = 8;
    static constexpr size_t kCrcOffset = 4;
    static constexpr size_t kReplySize = 8;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
