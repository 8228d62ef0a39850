#pragma once
// Steps of the viewer handshake that need no Session: the challenge and its
// answer, the salts, the session keys and ids, the session parameters and the
// decisions of the secondary authentication. The packet handlers combine
// them with the Session's state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/handshake/AccountRecord.h"
#include "session/PacketType.h"

namespace HandshakeLimits {
inline constexpr size_t kChallengeLength = 256;
inline constexpr size_t kTimeStampLength = 14;
// Answers of this many characters or more are refused before decoding.
inline constexpr size_t kAnswerLengthLimit = 128;
inline constexpr size_t kSaltBytes = 64;
inline constexpr uint32_t kSaltNumberMax = 20000;
// Added to a salt's number to give its PBKDF2 rounds.
inline constexpr uint32_t kSaltRoundsBase = 20000;
inline constexpr size_t kDerivedPasswordBytes = 32;
inline constexpr size_t kSessionIdLength = 64;
inline constexpr size_t kKeyBaseLength = 256;
inline constexpr size_t kKeyMaterialBytes = 256;
inline constexpr uint32_t kKeyMaterialRounds = 4096;
inline constexpr size_t kSessionParamsRandomLength = 128;
inline constexpr size_t kHostNameMax = 64;
// SessionStart answers TOO_MANY_RETRIES once more attempts than this failed.
inline constexpr uint32_t kMaxSessionStartAttempts = 4;
}  // namespace HandshakeLimits

inline constexpr char kBuiltInAccountName[] = "Administrator";
inline constexpr char kBuiltInAccountDescription[] = "Administrator account";
inline constexpr char kProtocolVersionText[] = "7.00.32";

// The local time as 14 digits, YYYYMMDDhhmmss.
std::string LocalTimeStamp();

// 256 characters: 242 random ones with the local time stamp inserted at a
// random position. Throws when the random source fails.
std::string GenerateChallenge();

// Hello, agent-send and viewer-send salts: random bytes and a number, sent as
// "<Base64 of the bytes>:<number>".
// The send salts key the packet tags, so a value is wiped when it goes.
struct SaltValue {
    std::vector<uint8_t> bytes;
    uint32_t number = 0;
    std::string text;

    SaltValue() = default;
    SaltValue(const SaltValue&) = default;
    SaltValue(SaltValue&&) = default;
    SaltValue& operator=(const SaltValue&) = default;
    SaltValue& operator=(SaltValue&&) = default;
    ~SaltValue();
};
// The number is uniform in [minNumber, kSaltNumberMax]. Throws when the
// random source fails.
SaltValue MakeSalt(uint32_t minNumber);

// Splits "<Base64>:<decimal>"; false for anything else, for no salt bytes and
// for a number of 0.
bool ParseSaltString(std::string_view salt, std::vector<uint8_t>& bytes, uint32_t& number);

// PBKDF2-HMAC-SHA256 of the password with the salt's bytes and its number +
// 20000 rounds, 32 bytes. None when the salt or password is unusable.
std::optional<std::vector<uint8_t>> GetDerivedPasswd(std::string_view salt, std::string_view password);

enum class AnswerMethod { Legacy, Enhanced, EnhancedII };
const char* AnswerMethodName(AnswerMethod method);

struct ChallengeResult {
    AnswerMethod method = AnswerMethod::Legacy;
    // Enhanced II only: the password the session keys are derived from.
    std::vector<uint8_t> derivedPassword;
};

// Checks the viewer's Base64 answer to the challenge. The expected text
// depends on the decoded length (32: Legacy, 64: Enhanced for answer modes
// 0 and 1, Enhanced II from mode 2) and is compared in constant time.
// Never succeeds without a challenge or a server password.
std::optional<ChallengeResult> ValidateChallenge(std::string_view challenge, std::string_view answer,
                                                 int32_t answerMode, std::string_view helloSalt,
                                                 std::string_view serverPassword);

// The account that passes the challenge.
AccountRecord BuiltInAccountRecord();

// 0 remote desktop, 1 ftp, 2 fileshare, 3 usermanager, 4 authcheck, 5 chat.
int32_t SessionModeFromText(std::string_view mode);
bool IsSessionModeAllowed(int32_t mode, const AccountRecord& account);

// String cipher mode of the handshake texts for an answer mode.
inline int StringCipherModeFor(int32_t answerMode) { return answerMode > 1 ? 1 : 0; }

// Key material from a base: answer modes 0 and 1 run a base of exactly 256
// bytes through RC4 keyed with "name:password"; later modes derive 256 bytes
// with PBKDF2 (4096 rounds) from a base of at least 256 bytes. None when the
// base does not fit or a primitive fails.
std::optional<std::vector<uint8_t>> MakeKeyMaterial(int32_t answerMode, std::string_view name,
                                                    std::string_view password, std::span<const uint8_t> base);

// The local time stamp followed by 50 random characters.
std::string GenerateSessionId();

// Public halves of the key exchange offered in the session parameters.
struct KeyExchangeOffer {
    std::string agentPublicKey;
    uint32_t agentRounds = 0;
    std::string viewerPublicKey;
    uint32_t viewerRounds = 0;
};

// The inner text of the AuthStage1 answer.
std::string BuildSessionParams(const AccountRecord& account, std::string_view agentSendSalt,
                               std::string_view viewerSendSalt, const std::optional<KeyExchangeOffer>& offer,
                               std::string_view computerName, bool runsAsRoot);

// The viewer's session settings of AuthStage2 (the PARAMS plain text).
struct ExtraSessionSettings {
    bool aesEnabled = false;
    std::optional<uint32_t> aesKeySize;
    std::optional<bool> aesTagEnabled;
    std::optional<bool> keyExchangeAccepted;
    std::optional<std::string> agentKeyViewerPk;
    std::optional<std::string> viewerKeyViewerPk;
    std::string viewerVersion;
    std::optional<std::string> requestId;
};
ExtraSessionSettings ParseExtraSessionSettings(std::string_view plain);

// 3 for 256 bits, 2 for 192, 1 for anything else.
uint32_t AesModeFromKeySize(uint32_t bits);

// What SessionStart answers, given the configured method, whether the
// credentials were checked and passed, and the attempts counted so far.
struct SessionStartDecision {
    std::string reply;
    PacketType nextExpected = 0;
    // Too many failed attempts: the connection ends after the reply.
    bool tooManyRetries = false;
};
SessionStartDecision DecideSessionStart(uint32_t method, bool accepted, uint32_t attempts);

// The reply to a KeepAlive payload: "<OK/>", with "<SEQ>n</SEQ>" when the
// payload carries seq.
std::string KeepAliveReply(std::string_view payload);

// Checks of the secondary authentication; the login checks do the work.
using MasterPasswordCheck =
    bool (*)(std::string_view candidate, std::string_view storedHash, std::span<const uint8_t> salt);
using SystemLoginCheck = bool (*)(std::string_view user, std::string_view password, bool allowEmpty);

bool VerifyPassword(std::string_view payload, std::string_view hash, std::string_view salt,
                    MasterPasswordCheck check);
bool VerifyOsPassword(std::string_view payload, bool allowEmpty, SystemLoginCheck check);
