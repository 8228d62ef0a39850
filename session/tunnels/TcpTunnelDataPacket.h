#pragma once

#include "session/PacketBase.h"

class TcpTunnelDataPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_TCP_TUNNEL_DATA;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
