#pragma once

#include "session/PacketBase.h"

class ResumeRemoteDesktopPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_RESUME_REMOTE_DESKTOP;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
