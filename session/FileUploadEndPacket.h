#pragma once

#include "session/PacketBase.h"

class FileUploadEndPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_FILE_UPLOAD_END;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
