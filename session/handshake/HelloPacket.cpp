#include "session/handshake/HelloPacket.h"

#include <exception>
#include <string>

#include "common/Log.h"
#include "common/PacketElements.h"
#include "session/handshake/ServerIdentity.h"
#include "session/handshake/Handshake.h"
#include "session/handshake/HandshakeSession.h"
#include "session/codec/PacketDecoder.h"
#include "session/Session.h"

namespace {

void WriteChallengeResponse(Session& session, std::string& out) {
    try {
        WriteStartElement(out, "response");
        WriteEmptyElement(out, "hello");
        WriteElement(out, "challenge", session.GetChallenge());
        WriteElement(out, "sid", ServerIdentity::GetInstance().GetServerId());
        WriteElement(out, "rfv", "1");
        // The salt's number gives the rounds of the Enhanced II derivation;
        // 0 would make that derivation fail, so it is never drawn.
        SaltValue salt = MakeSalt(1);
        session.SetHelloSalt(salt.text);
        WriteElement(out, "salt", salt.text);
        WriteEndElement(out, "response");
    } catch (const std::exception& e) {
        LOG_ERROR("Exception sending response - {}", e.what());
    }
}

}  // namespace

bool HelloPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received HELLO...");
    Session& session = GetSession();
    if (RefusedAfterClientReady(session, "HELLO", nextExpected)) return false;
    if (PayloadSize() == 0) {
        if (session.GetDecoder().TakeRefusalLogLine()) LOG_ERROR("Request string empty.");
        AppendReply(reply, "<FAILED/><INVALID/>");
        nextExpected = PT_HELLO;
        return false;
    }
    if (PayloadText().find("HELLO") == std::string_view::npos) {
        if (session.GetDecoder().TakeRefusalLogLine()) LOG_ERROR("Invalid hello packet received...");
        AppendReply(reply, "<FAILED/><INVALID/>");
        nextExpected = PT_HELLO;
        return false;
    }
    session.SetChallenge(GenerateChallenge());
    std::string text;
    WriteChallengeResponse(session, text);
    AppendReply(reply, text);
    nextExpected = PT_AUTH_STAGE1;
    return true;
}
