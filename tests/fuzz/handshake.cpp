// fuzz-links: vlm_session
// The packet handlers of one viewer session from Hello through ClientReady,
// run as the connection's reader runs them: a packet of another type than
// the expected one is dropped, each handler sets the next expected type, and
// a handler that asks to close ends the connection. Input: a byte choosing
// the login method, then records, each an operation byte and its bytes.
// Besides raw payloads, operations build what only a viewer that knows the
// server password can send: a right Legacy answer with a session request
// sealed from the bytes, and an AuthStage2 whose base key and settings are
// sealed from them, so that the fuzzer reaches every handler.
//
// Cost: the master password is checked only against an empty stored hash
// (its 24576 PBKDF2 rounds would make each try take tens of milliseconds);
// the system password check uses an MD5-crypt entry of a shadow fixture.

#include <crypt.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/Base64.h"
#include "common/Digests.h"
#include "common/StringCipher.h"
#include "common/TextUtils.h"
#include "config/ConfigManager.h"
#include "session/ChunkQueue.h"
#include "session/handshake/Handshake.h"
#include "session/PacketBase.h"
#include "session/PacketFactory.h"
#include "session/handshake/ServerIdentity.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "session/handshake/ShadowSource.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

constexpr char kServerPassword[] = "fuzz-server-password";

std::filesystem::path g_shadow;

// The viewer's frames are of no interest here.
class DiscardQueue : public ChunkQueue {
public:
    void Push(const uint8_t*, size_t) override {}
};

std::string Seal(int32_t answerMode, std::string_view a, const std::string& b, std::string_view text) {
    const std::vector<uint8_t> key = DeriveSessionKey(answerMode, a, kBuiltInAccountName, b);
    StringCipher cipher(key, StringCipherModeFor(answerMode));
    cipher.Encrypt(text);
    return cipher.GetEncryptedBase64();
}

// A right answer to the session's challenge (Legacy: 32 hex digits) and a
// session request sealed from the given text.
std::string AnsweredStage1(Session& session, std::string_view request, int32_t answerMode) {
    const std::string challenge = session.GetChallenge();
    const std::string text = challenge + ":" + kBuiltInAccountName + ":" + kServerPassword;
    const auto digest = Md5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const std::string answer = digest ? ToHex(std::span<const uint8_t>(digest->data(), digest->size())) : "";
    return "<ANSWER>" + Base64Encode(answer) + "</ANSWER><ANSWER_MODE>" + std::to_string(answerMode) +
           "</ANSWER_MODE><SESSION_REQ>" + Seal(answerMode, challenge, kServerPassword, request) + "</SESSION_REQ>";
}

// An AuthStage2 whose base key and settings are sealed as a viewer seals them.
std::string SealedStage2(Session& session, std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const std::string base(in.Bytes(in.Byte()));
    const std::string params(in.Rest());
    const int32_t mode = session.GetAnswerMode();
    const std::string& password = session.GetAccountPassword();
    std::string payload = "<SESSION>" + Seal(mode, session.GetSessionId(), password, base) + "</SESSION>";
    if (!params.empty()) payload += "<PARAMS>" + Seal(mode, base, password, params) + "</PARAMS>";
    return payload;
}

void RemoveShadow() { std::filesystem::remove(g_shadow); }

}  // namespace

extern "C" void FuzzTargetSetUp() {
    char path[] = "/tmp/vlm-fuzz-shadow-XXXXXX";
    const int fd = mkstemp(path);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    g_shadow = path;
    std::atexit(RemoveShadow);
    crypt_data work{};
    const char* hash = crypt_r("fuzz-pass", "$1$fuzzsalt$", &work);
    FUZZ_CHECK(hash != nullptr && hash[0] == '$');
    std::ofstream(g_shadow) << "fuzzuser:" << hash << ":19000:0:99999:7:::\nlocked:!" << hash << ":19000::::::\n";
    UseShadowSource(std::make_unique<ShadowFileSource>(g_shadow));
    ServerIdentity::GetInstance().SetServerPassword(kServerPassword);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    ConfigData& config = ConfigManager::GetInstance().GetConfig();
    config.authenticationMethod = in.Byte() % 3;
    config.allowEmptySystemPassword = 0;
    config.masterPasswordHash.clear();
    config.masterPasswordSalt.clear();

    DiscardQueue queue;
    SessionsMap sessions;
    Session session(queue, sessions, [] { return 0; });
    PacketType expected = PT_HELLO;

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const std::string_view bytes = in.Record();
        PacketType type = PT_ANY;
        std::string payload;
        switch (op % 10) {
            case 0: type = PT_HELLO; payload = bytes; break;
            case 1: type = PT_AUTH_STAGE1; payload = bytes; break;
            case 2: type = PT_AUTH_STAGE1; payload = AnsweredStage1(session, bytes, (op >> 4) & 1); break;
            case 3: type = PT_AUTH_STAGE2; payload = bytes; break;
            case 4: type = PT_AUTH_STAGE2; payload = SealedStage2(session, bytes); break;
            case 5: type = PT_SESSION_START; payload = bytes; break;
            case 6: type = PT_CLIENT_READY; payload = bytes; break;
            case 7: type = PT_KEEPALIVE; payload = bytes; break;
            case 8: type = PT_CHAT_HIDDEN_SYS_INFO; payload = bytes; break;
            default: {
                // Any other type the reader may meet, with the rest as payload.
                FuzzReader typed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
                type = typed.U32();
                payload = typed.Rest();
                break;
            }
        }
        if (expected != PT_ANY && type != expected) continue;
        std::unique_ptr<IPacket> packet = MakePacket(session, type, std::vector<uint8_t>(payload.begin(), payload.end()));
        if (!packet) continue;
        const bool handshakeWasDone = session.IsHandshakeDone();
        std::vector<uint8_t> reply;
        packet->Process(reply, expected);
        if (!reply.empty()) session.SendPacket(type, reply.data(), reply.size());
        if (type == PT_AUTH_STAGE1 && !handshakeWasDone) session.ApplyAuthenticationKeys();
        if (session.IsCloseAfterReplyRequested()) break;
    }
    return 0;
}
