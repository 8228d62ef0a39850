#pragma once

#include <string>
#include <vector>

#include "session/PacketBase.h"

class AuthStage2Packet : public PacketBase {
public:
    static constexpr PacketType kType = PT_AUTH_STAGE2;
    using PacketBase::PacketBase;
    ~AuthStage2Packet() override;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }

private:
    bool DecodeRemoteSessionBaseKey(std::string_view sessionText);
    void FindAndDecodeExtraSessionSettings();

    std::string m_remoteSessionBaseKey;
    std::string m_viewerVersion;
};
