#pragma once

#include "session/PacketBase.h"

class ImageFlowControlPacket : public PacketBase {
public:
    static constexpr PacketType kType = PT_IMAGE_FLOW_CONTROL;
    using PacketBase::PacketBase;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }
};
