#pragma once

#include "session/PacketBase.h"

class SetActiveDisplayPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_SET_ACTIVE_DISPLAY;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
