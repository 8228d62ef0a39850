#pragma once

#include "session/PacketBase.h"

class ListFilesPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_LIST_FILES;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
