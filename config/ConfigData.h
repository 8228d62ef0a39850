#pragma once
// The configuration record of one computer. It is copied by value; strings
// are byte strings without any encoding rule. The defaults are those of the
// record the process-wide ConfigManager starts with.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Stored in ".config" as a signed decimal number.
enum class InstallType : std::int32_t {
    None = 0,
    Ferrow = 1,
    Corvel = 2,
    Velmora = 3,
    Qor = 4,
};

struct ConfigData {
    ConfigData() = default;
    ConfigData(const ConfigData&) = default;
    ConfigData(ConfigData&&) = default;
    ConfigData& operator=(const ConfigData&) = default;
    ConfigData& operator=(ConfigData&&) = default;
    // Wipes the password hash, its salt and the secret key.
    ~ConfigData();

    std::string serverUniqueId;
    std::string serverName = "test-name";
    std::string language = "en";
    std::string version = "0.0.0";
    std::string secretKey;  // ".daemon" as stored; never written to ".config"
    std::string logLevel;
    std::string masterPasswordHash;
    std::string masterPasswordSalt;
    std::uint32_t allowEmptySystemPassword = 0;
    std::uint32_t authenticationMethod = 0;  // 0 none, 1 master password, 2 system password
    std::filesystem::path caCertFile;
    std::uint32_t tcpServerPort = 5948;
    std::uint32_t tcpForwardingAllowed = 0;
    std::uint32_t rdpForwardingAllowed = 0;
    std::uint32_t maxBandwidth = 0;  // bytes per second; never stored
    InstallType installType = InstallType::None;
    std::string installUniqueId;
    std::string platform;  // ".platform"
    bool optimizeDisplay = false;
    bool lockComputerOnSessionEnd = false;
    bool allowRestrictedUserLogin = false;
    bool requireLocalUserAuthorization = false;
    bool userHasAdminPrivileges = true;
    std::string region;  // from serverUniqueId
    bool useLocalEnv = false;

    // One line for the log; never holds the password hash, salt or key.
    std::string ToLogText() const;

    // ".config" is flat tag text that is never escaped: a value holding '<'
    // or '>' could smuggle an element into it, so such values are refused.
    static bool IsStorableValue(std::string_view value);
    // Name of the first ".config" key whose value is not storable; empty when
    // every value is.
    std::string FirstUnstorableKey() const;
};
