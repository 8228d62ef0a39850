#pragma once

#include "session/PacketBase.h"

class ChatHiddenSysInfoPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_CHAT_HIDDEN_SYS_INFO;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
