#include "session/handshake/Handshake.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "common/Base64.h"
#include "common/Digests.h"
#include "common/Log.h"
#include "common/PacketElements.h"
#include "common/Random.h"
#include "common/Rc4.h"
#include "common/TextUtils.h"
#include "common/SecretText.h"

using namespace HandshakeLimits;

namespace {

std::string HmacHex(std::string_view key, std::string_view message) {
    const auto mac = HmacSha256(AsBytes(message), AsBytes(key));
    if (!mac) throw std::runtime_error("HMAC-SHA256 failed");
    return ToHex(std::span<const uint8_t>(mac->data(), mac->size()));
}

}  // namespace

std::string LocalTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%Y%m%d%H%M%S}", local);
}

std::string GenerateChallenge() {
    const std::string stamp = LocalTimeStamp();
    const size_t randomCount = kChallengeLength - stamp.size();
    const size_t position = RandomUInt32(0, static_cast<uint32_t>(randomCount - 1));
    std::string challenge = RandomString(randomCount);
    challenge.insert(position, stamp);
    return challenge;
}

SaltValue::~SaltValue() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

SaltValue MakeSalt(uint32_t minNumber) {
    SaltValue salt;
    salt.bytes.resize(kSaltBytes);
    RandomBytes(salt.bytes.data(), salt.bytes.size());
    salt.number = RandomUInt32(minNumber, kSaltNumberMax);
    salt.text = fmt::format("{}:{}", Base64Encode(salt.bytes), salt.number);
    return salt;
}

bool ParseSaltString(std::string_view salt, std::vector<uint8_t>& bytes, uint32_t& number) {
    const std::vector<std::string_view> pieces = Split(salt, ':');
    if (pieces.size() != 2) return false;
    std::vector<uint8_t> decoded;
    if (Base64Decode(pieces[0], decoded) == 0) {
        LOG_ERROR("Malformed salt iterations.");
        return false;
    }
    uint32_t value = 0;
    const std::string_view digits = pieces[1];
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    LOG_TRACE("Done.");
    // The rounds are the number plus a base; a number that would overflow
    // them is no salt of ours.
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > UINT32_MAX - kSaltRoundsBase) {
        return false;
    }
    bytes = std::move(decoded);
    number = value;
    return true;
}

std::optional<std::vector<uint8_t>> GetDerivedPasswd(std::string_view salt, std::string_view password) {
    if (salt.empty()) {
        LOG_ERROR("Salt is empty.");
        return std::nullopt;
    }
    if (password.empty()) {
        LOG_ERROR("Error, password is empty.");
        return std::nullopt;
    }
    std::vector<uint8_t> saltBytes;
    uint32_t number = 0;
    if (!ParseSaltString(salt, saltBytes, number)) return std::nullopt;
    try {
        return Pbkdf2(password, saltBytes, number + kSaltRoundsBase, kDerivedPasswordBytes);
    } catch (const std::exception& e) {
        LOG_ERROR("Password derivation failed - {}", e.what());
        return std::nullopt;
    }
}

const char* AnswerMethodName(AnswerMethod method) {
    switch (method) {
        case AnswerMethod::Legacy: return "Legacy";
        case AnswerMethod::Enhanced: return "Enhanced";
        case AnswerMethod::EnhancedII: return "Enhanced II";
    }
    return "";
}

std::optional<ChallengeResult> ValidateChallenge(std::string_view challenge, std::string_view answer,
                                                 int32_t answerMode, std::string_view helloSalt,
                                                 std::string_view serverPassword) {
    if (answer.empty()) return std::nullopt;
    if (answer.size() >= kAnswerLengthLimit) {
        LOG_ERROR("Invalid response received...");
        return std::nullopt;
    }
    // Without a challenge of our own the answer could be computed once and
    // replayed on every connection.
    if (challenge.empty()) {
        LOG_ERROR("No challenge was issued on this connection.");
        return std::nullopt;
    }
    // The decoded answer and the expected one are as good as the password
    // for this challenge until it is cleared.
    SecretText decoded;
    decoded.text = Base64DecodeText(answer);
    if (serverPassword.empty()) {
        LOG_ERROR("Invalid password assigned...");
        return std::nullopt;
    }

    ChallengeResult result;
    SecretText expected;
    try {
        if (decoded.text.size() == 32) {
            result.method = AnswerMethod::Legacy;
            SecretText text;
            text.text = fmt::format("{}:{}:{}", challenge, kBuiltInAccountName, serverPassword);
            const auto digest = Md5(AsBytes(text.text));
            if (!digest) throw std::runtime_error("MD5 failed");
            expected.text = ToHex(std::span<const uint8_t>(digest->data(), digest->size()));
        } else if (decoded.text.size() == 64 && answerMode <= 1) {
            result.method = AnswerMethod::Enhanced;
            SecretText key;
            key.text = fmt::format("{}:{}", kBuiltInAccountName, serverPassword);
            expected.text = HmacHex(key.text, challenge);
        } else if (decoded.text.size() == 64) {
            result.method = AnswerMethod::EnhancedII;
            auto derived = GetDerivedPasswd(helloSalt, serverPassword);
            // Keying the check with the account name alone would let anyone
            // who knows the challenge answer it.
            if (!derived) return std::nullopt;
            result.derivedPassword = std::move(*derived);
            SecretText key;
            key.text = fmt::format("{}:", kBuiltInAccountName);
            key.text.append(reinterpret_cast<const char*>(result.derivedPassword.data()),
                            result.derivedPassword.size());
            expected.text = HmacHex(key.text, challenge);
        } else {
            LOG_ERROR("Unknown or unsupported authentication response | Length - {}", decoded.text.size());
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Challenge check failed - {}", e.what());
        if (!result.derivedPassword.empty()) OPENSSL_cleanse(result.derivedPassword.data(), result.derivedPassword.size());
        return std::nullopt;
    }
    if (decoded.text.size() != expected.text.size() ||
        !ConstantTimeEquals(decoded.text.data(), expected.text.data(), expected.text.size())) {
        if (!result.derivedPassword.empty()) OPENSSL_cleanse(result.derivedPassword.data(), result.derivedPassword.size());
        return std::nullopt;
    }
    LOG_INFO("Authentication sucess ({})...", AnswerMethodName(result.method));
    return result;
}

AccountRecord BuiltInAccountRecord() {
    AccountRecord account;
    account.name = kBuiltInAccountName;
    account.description = kBuiltInAccountDescription;
    account.disabled = 0;
    account.neverExpires = 1;
    account.fileTransferAllowed = 1;
    account.readOnly = 0;
    account.readWrite = 1;
    account.lockInHome = 0;
    account.createFileshare = 1;
    account.remoteDesktopAllowed = 1;
    account.keyboard = 1;
    account.mouse = 1;
    return account;
}

int32_t SessionModeFromText(std::string_view mode) {
    if (mode == "chat") {
        LOG_INFO("Starting connection in chat mode.");
        return 5;
    }
    if (mode == "authcheck") {
        LOG_INFO("Starting connection in authentication check mode.");
        return 4;
    }
    if (mode == "usermanager") {
        LOG_INFO("Starting connection in user manager mode.");
        return 3;
    }
    if (mode == "fileshare") {
        LOG_INFO("Starting connection in File Share mode.");
        return 2;
    }
    if (mode == "ftp") {
        LOG_INFO("Starting connection in FTP mode.");
        return 1;
    }
    LOG_INFO("Starting connection in Remote Desktop mode.");
    return 0;
}

bool IsSessionModeAllowed(int32_t mode, const AccountRecord& account) {
    switch (mode) {
        case 0: return account.remoteDesktopAllowed != 0;
        case 1:
        case 2: return account.fileTransferAllowed != 0;
        case 3: return account.manageUsers != 0;
        case 4:
        case 5: return true;
        default: return false;
    }
}

std::optional<std::vector<uint8_t>> MakeKeyMaterial(int32_t answerMode, std::string_view name,
                                                    std::string_view password, std::span<const uint8_t> base) {
    SecretText key;
    key.text = fmt::format("{}:{}", name, password);
    const std::string& k = key.text;
    if (answerMode <= 1) {
        if (base.size() != kKeyBaseLength) return std::nullopt;
        Rc4 rc4;
        if (!rc4.Init(AsBytes(k))) return std::nullopt;
        std::vector<uint8_t> material(base.begin(), base.end());
        if (!rc4.Crypt(material.data(), material.data(), material.size())) {
            OPENSSL_cleanse(material.data(), material.size());
            return std::nullopt;
        }
        return material;
    }
    if (base.size() < kKeyBaseLength) return std::nullopt;
    try {
        return Pbkdf2(k, base, kKeyMaterialRounds, kKeyMaterialBytes);
    } catch (const std::exception& e) {
        LOG_ERROR("Key material derivation failed - {}", e.what());
        return std::nullopt;
    }
}

std::string GenerateSessionId() {
    std::string id = LocalTimeStamp();
    id += RandomString(kSessionIdLength - id.size());
    return id;
}

std::string BuildSessionParams(const AccountRecord& account, std::string_view agentSendSalt,
                               std::string_view viewerSendSalt, const std::optional<KeyExchangeOffer>& offer,
                               std::string_view computerName, bool runsAsRoot) {
    std::string out;
    WriteElement(out, "b", RandomString(kSessionParamsRandomLength));
    WriteElement(out, "ass", agentSendSalt);
    WriteElement(out, "vss", viewerSendSalt);
    WriteElement(out, "computername", computerName);

    WriteStartElementWithBoolAttribute(out, "file_transfer", "value", account.fileTransferAllowed != 0, false);
    WriteEmptyElementWithBoolAttribute(out, "read_only", "value", account.readOnly != 0);
    WriteEmptyElementWithBoolAttribute(out, "read_write", "value", account.readWrite != 0);
    WriteEmptyElementWithBoolAttribute(out, "lock_in_home", "value", account.lockInHome != 0);
    WriteEmptyElementWithBoolAttribute(out, "create_fileshare", "value", account.createFileshare != 0);
    WriteEmptyElementWithAttribute(out, "home_folder", "value",
                                   account.lockInHome != 0 ? std::string_view("My Home:\\") : account.homeFolder);
    WriteEndElement(out, "file_transfer");

    WriteStartElementWithBoolAttribute(out, "remote_desktop", "value", account.remoteDesktopAllowed != 0, false);
    WriteEmptyElementWithBoolAttribute(out, "keyboard", "value", account.keyboard != 0);
    WriteEmptyElementWithBoolAttribute(out, "mouse", "value", account.mouse != 0);
    WriteEndElement(out, "remote_desktop");

    WriteEmptyElementWithBoolAttribute(out, "manage_users", "value", account.manageUsers != 0);
    WriteElement(out, "aes_supported", "true");
    WriteElement(out, "aes_key_size", "256");
    WriteElement(out, "aes_hmac_supported", "true");
    if (offer) {
        WriteElement(out, "supports_diffie_hellman_key_exchange", "true");
        WriteElement(out, "supports_diffie_hellman_curves", "secp521r1");
        WriteElement(out, "agent_enc_key_dhkx_agent_pk", offer->agentPublicKey);
        WriteElement(out, "agent_enc_key_deriv_rounds", std::to_string(offer->agentRounds));
        WriteElement(out, "viewer_enc_key_dhkx_agent_pk", offer->viewerPublicKey);
        WriteElement(out, "viewer_enc_key_deriv_rounds", std::to_string(offer->viewerRounds));
    }
    struct Flag {
        const char* name;
        const char* value;
    };
    static constexpr Flag kLeadingFlags[] = {{"disable_add_to_mycomputers", "true"}};
    for (const Flag& flag : kLeadingFlags) WriteElement(out, flag.name, flag.value);
    WriteElement(out, "disable_request_admin_priv", runsAsRoot ? "true" : "false");
    static constexpr Flag kFlags[] = {
        {"disable_restart_shutdown", "false"},
        {"disable_port_forward", "false"},
        {"disable_file_transfer", "false"},
        {"disable_system_info_system_health", "true"},
        {"disable_system_info_drivers", "true"},
        {"disable_system_info_startup", "true"},
        {"disable_system_info_interactive_user", "true"},
        {"disable_system_info_events", "true"},
        {"disable_system_info_windows_updates", "true"},
        {"disable_safe_restart_reconnect", "true"},
        {"disable_safe_restart_reconnect_with_autologon", "true"},
        {"disable_system_shell_powershell", "true"},
        {"disable_voip", "true"},
        {"disable_blank_screen", "true"},
        {"disable_multimonitor_support", "true"},
        {"disable_rdp", "true"},
        {"disable_show_remote_cursor", "true"},
        {"supports_image_flow_control", "true"},
        {"disable_block_remote_input", "true"},
        {"is_mac", "false"},
        {"server_is_mac", "false"},
        {"supports_true_color", "true"},
        {"supports_bitmap_cache", "false"},
        {"supports_unicode_keyb_events", "true"},
        {"supports_resolution_change", "false"},
        {"server_supports_quickdash", "0"},
        {"server_supports_voip", "false"},
        {"supports_monitor_preview", "false"},
        {"supports_remote_printing", "false"},
        {"supports_clear_clipboard", "false"},
        {"supports_set_hw_accel_level", "false"},
        {"supports_enhanced_file_lists", "true"},
        {"disable_system_info", "true"},
    };
    for (const Flag& flag : kFlags) WriteElement(out, flag.name, flag.value);
    return out;
}

ExtraSessionSettings ParseExtraSessionSettings(std::string_view plain) {
    ExtraSessionSettings settings;
    std::string value;
    bool flag = false;
    settings.aesEnabled = GetElementBool(plain, "aes_supported", flag, false) && flag;
    int32_t number = 0;
    if (GetElementInt(plain, "aes_key_size", number, 0)) settings.aesKeySize = static_cast<uint32_t>(number);
    if (GetElementBool(plain, "aes_hmac_supported", flag, false)) settings.aesTagEnabled = flag;
    if (GetElementBool(plain, "client_supports_diffie_hellman_key_exchange", flag, false)) {
        settings.keyExchangeAccepted = flag;
    }
    if (value.clear(), GetElementValue(plain, "agent_enc_key_dhkx_viewer_pk", value)) settings.agentKeyViewerPk = value;
    if (value.clear(), GetElementValue(plain, "viewer_enc_key_dhkx_viewer_pk", value)) {
        settings.viewerKeyViewerPk = value;
    }
    if (value.clear(), GetElementValue(plain, "viewer_version", value)) settings.viewerVersion = value;
    if (value.clear(), GetElementValue(plain, "request_id", value)) settings.requestId = value;
    return settings;
}

uint32_t AesModeFromKeySize(uint32_t bits) {
    if (bits == 256) return 3;
    if (bits == 192) return 2;
    return 1;
}

SessionStartDecision DecideSessionStart(uint32_t method, bool accepted, uint32_t attempts) {
    SessionStartDecision decision;
    if (accepted) {
        decision.reply = "<OK/>";
        decision.nextExpected = PT_CLIENT_READY;
        return decision;
    }
    if (attempts > kMaxSessionStartAttempts) {
        LOG_ERROR("Too many retries during secondary authentication");
        decision.reply = "<FAILED/><TOO_MANY_RETRIES/>";
        decision.nextExpected = PT_HELLO;
        decision.tooManyRetries = true;
        return decision;
    }
    LOG_INFO("Secondary authentication required...");
    decision.reply = fmt::format("<AUTH_REQUIRED/><AUTH_TYPE>{}</AUTH_TYPE>", method);
    decision.nextExpected = PT_SESSION_START;
    return decision;
}

std::string KeepAliveReply(std::string_view payload) {
    std::string reply = "<OK/>";
    int64_t seq = 0;
    if (GetElementInt64(payload, "seq", seq, 0)) {
        LOG_INFO("Received keep alive packet | SeqNum - {}", seq);
        reply += fmt::format("<SEQ>{}</SEQ>", seq);
    }
    return reply;
}

bool VerifyPassword(std::string_view payload, std::string_view hash, std::string_view salt,
                    MasterPasswordCheck check) {
    std::string cred;
    SecretText pass;
    if (!GetElementValue(payload, "CRED", cred) || !GetElementValue(payload, "PASS", pass.text)) {
        LOG_INFO(
            "Required master password authentication, but password not found. Requesting credentials from viewer");
        return false;
    }
    if (hash.empty() || salt.empty()) {
        LOG_ERROR("Authentication required but local hash or salt is missing");
        return false;
    }
    SecretText saltBytes;
    saltBytes.text = Base64DecodeText(salt);
    if (check(pass.text, hash, AsBytes(saltBytes.text))) {
        LOG_INFO("Authentication with master password succeeded");
        return true;
    }
    LOG_WARNING("Authentication with master password failed");
    return false;
}

bool VerifyOsPassword(std::string_view payload, bool allowEmpty, SystemLoginCheck check) {
    std::string cred;
    std::string user;
    SecretText pass;
    if (!GetElementValue(payload, "CRED", cred) || !GetElementValue(payload, "USER", user) ||
        !GetElementValue(payload, "PASS", pass.text)) {
        LOG_INFO("Required OS authentication, but user or password not found. Requesting credentials from viewer");
        return false;
    }
    if (check(user, pass.text, allowEmpty)) {
        LOG_INFO("Authentication with OS password succeeded");
        return true;
    }
    LOG_WARNING("Authentication with OS password failed");
    return false;
}
