#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "session/PacketBase.h"

struct AccountRecord;

class AuthStage1Packet : public PacketBase {
public:
    static constexpr PacketType kType = PT_AUTH_STAGE1;
    static constexpr size_t kSendSaltBytes = 64;
    using PacketBase::PacketBase;
    ~AuthStage1Packet() override;

    bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) override;
    PacketType GetType() const override { return kType; }

private:
    bool FormResponse(std::string& out);
    // The session mode named by the enciphered session request; -1 when it
    // cannot be read.
    int32_t DecryptSessionRequestV2(std::string_view request, int32_t packetAnswerMode);
    void BuildSessionResponse(std::string& out, const std::string& name, const std::string& password,
                              const std::string& sessionId, const AccountRecord& account, const std::string& base);
    void TurnOnAuthentication();

    std::array<uint8_t, kSendSaltBytes> m_agentSendSalt{};
    uint32_t m_agentSendSaltNumber = 0;
    std::array<uint8_t, kSendSaltBytes> m_viewerSendSalt{};
    uint32_t m_viewerSendSaltNumber = 0;
    std::vector<uint8_t> m_derivedPassword;
};
