#pragma once

#include "session/PacketBase.h"

class SuspendFtpPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_SUSPEND_FTP;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
