#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Log.h"
#include "common/SecretText.h"
#include "config/ConfigManager.h"
#include "session/handshake/LoginChecks.h"
#include "daemon/RunModes.h"

namespace {

bool MethodFromName(const std::string& name, uint32_t& method) {
    if (name == "none") method = kAuthMethodNone;
    else if (name == "pass") method = kAuthMethodMasterPassword;
    else if (name == "ospass") method = kAuthMethodSystemPassword;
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
    uint32_t method = kAuthMethodNone;
    if (!MethodFromName(mode, method)) {
        LOG_ERROR("Unknown authentication mode: {}", mode);
        return kExitBadAuthMode;
    }

    ConfigManager& manager = ConfigManager::GetInstance();
    if (!manager.Load(configDir)) {
        LOG_ERROR("Exiting daemon application: some of the necessary files not found");
        return kExitConfigNotLoaded;
    }

    if (method == kAuthMethodMasterPassword) {
        if (!options.count("pass")) {
            LOG_ERROR("For authentication pass must be provided password in pass argument");
            return kExitBadAuthMode;
        }
        PasswordCopy password(options["pass"].as<std::string>());
        std::string hash;
        std::vector<uint8_t> salt;
        // A failing random source or derivation throws: main reports it and
        // the configuration is not saved.
        if (HashMasterPassword(password.Text(), hash, salt)) {
            ConfigData& config = manager.GetConfig();
            WipeSecret(config.masterPasswordHash);
            config.masterPasswordHash = std::move(hash);
            WipeSecret(config.masterPasswordSalt);
            config.masterPasswordSalt = Base64Encode(salt);
            OPENSSL_cleanse(salt.data(), salt.size());
        }
    }

    manager.GetConfig().authenticationMethod = method;
    if (!manager.Save()) {
        LOG_ERROR("Authentication mode not saved");
        return kExitConfigNotSaved;
    }
    LOG_INFO("Authentication mode saved");
    return kExitOk;
}
