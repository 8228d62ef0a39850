#pragma once

#include "session/PacketBase.h"

class AuthStage1Packet : public PacketBase {
public:
    static constexpr PacketType kType = PT_AUTH_STAGE1;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
