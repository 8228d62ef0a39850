#include "config/ConfigData.h"

#include <fmt/format.h>

#include "common/SecretText.h"

ConfigData::~ConfigData() {
    WipeSecret(masterPasswordHash);
    WipeSecret(masterPasswordSalt);
    WipeSecret(secretKey);
}

std::string ConfigData::ToLogText() const {
    return fmt::format(
        "ConfigData serverName: {}, language: {}, version: {}, authentication: {}, emptySystemPasswordAllowed: {}, "
        "tcpPort: {}, tcpForwardingAllowed: {}, rdpForwardingAllowed: {}, platform: {}",
        serverName, language, version, authenticationMethod, allowEmptySystemPassword, tcpServerPort,
        tcpForwardingAllowed, rdpForwardingAllowed, platform);
}

bool ConfigData::IsStorableValue(std::string_view value) {
    return value.find_first_of("<>") == std::string_view::npos;
}

std::string ConfigData::FirstUnstorableKey() const {
    const std::pair<const char*, std::string_view> values[] = {
        {"server_uniqueid", serverUniqueId},
        {"server_name", serverName},
        {"language", language},
        {"version", version},
        {"master_password_hash", masterPasswordHash},
        {"master_password_salt", masterPasswordSalt},
        {"log_level", logLevel},
        {"ca_cert_file", caCertFile.native()},
        {"install_uniqueid", installUniqueId},
    };
    for (const auto& [key, value] : values) {
        if (!IsStorableValue(value)) {
            return key;
        }
    }
    return {};
}
