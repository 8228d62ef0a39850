#pragma once

#include "session/PacketBase.h"

class HelloPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_HELLO;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
