#include <openssl/crypto.h>

#include <cstdint>
#include <string>

#include "common/Log.h"
#include "daemon/ConfigManager.h"
#include "daemon/RunModes.h"

namespace {

constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthMasterPassword = 1;
constexpr uint32_t kAuthSystemPassword = 2;

bool MethodFromName(const std::string& name, uint32_t& method) {
    if (name == "none") method = kAuthNone;
    else if (name == "pass") method = kAuthMasterPassword;
    else if (name == "ospass") method = kAuthSystemPassword;
    else return false;
    return true;
}

// Wipes the copy of the master password this function holds.
class PasswordCopy {
public:
    explicit PasswordCopy(std::string text) : m_text(std::move(text)) {}
    ~PasswordCopy() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

}  // namespace

int RunInAuthMode(const cxxopts::ParseResult& options, const std::string& configDir) {
    const std::string mode = options["auth-mode"].as<std::string>();
    LOG_INFO("Setting Authentication mode to: {}", mode);
    uint32_t method = kAuthNone;
    if (!MethodFromName(mode, method)) {
        LOG_ERROR("Unknown authentication mode: {}", mode);
        return kExitBadAuthMode;
    }

    ConfigManager& manager = ConfigManager::GetInstance();
    if (!manager.Load(configDir)) {
        LOG_ERROR("Exiting daemon application: some of the necessary files not found");
        return kExitConfigNotLoaded;
    }

    if (method == kAuthMasterPassword) {
        if (!options.count("pass")) {
            LOG_ERROR("For authentication pass must be provided password in pass argument");
            return kExitBadAuthMode;
        }
        PasswordCopy password(options["pass"].as<std::string>());
        // MASTER PASSWORD HASHING GOES HERE: HashMasterPassword(password.Text(),
        // hash, salt), then masterPasswordHash := hash and masterPasswordSalt :=
        // Base64Encode(salt) on manager.GetConfig(). The clear password is never
        // stored. Until the hashing is built, the mode is not switched: turning
        // it on with no hash to check against would lock every viewer out.
        LOG_ERROR("Master password hashing is not available in this build; configuration left unchanged");
        return kExitFailure;
    }

    manager.GetConfig().authenticationMethod = method;
    if (!manager.Save()) {
        LOG_ERROR("Authentication mode not saved");
        return kExitConfigNotSaved;
    }
    LOG_INFO("Authentication mode saved");
    return kExitOk;
}
