#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "session/PacketBase.h"

class FileUploadRequestPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_UPLOAD_REQ;
    static constexpr size_t kHeaderSize = 48;
    static constexpr size_t kCrcOffset = 44;
    // A folder made for an upload is not left writable by every user.
    static constexpr mode_t kNewFolderMode = 0755;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
