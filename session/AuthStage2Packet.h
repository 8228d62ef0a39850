#pragma once

#include "session/PacketBase.h"

class AuthStage2Packet : public PacketBase {
public:
    static constexpr PacketType kType = PT_AUTH_STAGE2;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
