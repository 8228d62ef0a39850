#pragma once

#include "session/PacketBase.h"

class SuspendRemoteDesktopPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_SUSPEND_REMOTE_DESKTOP;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
