#pragma once
// Registration of the computer at the ComServer (install mode): by PIN or by
// the built-in install id. What the reply gives goes into the configuration
// directory: ".config" with the server unique id, ".daemon" with the stored
// authorization key and ".sk" with the reply's sk value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/ConfigData.h"
#include "comserver/IComServerFactory.h"

// "none", "ferrow", "corvel", "velmora", "qor", exactly; none for any other
// text (logged).
std::optional<InstallType> InstallTypeFromString(std::string_view text);

// The text stored in ".daemon" for an authorization key: the key under the
// settings cipher, as Base64 text.
std::string GenerateKeyFromAAK(const std::string& aak);

// Whether the registration reply says the computer is registered
// (server_registered "true" and retcode 1); logs why not.
bool ParseRegisterResponse(std::string_view reply);

struct RegistrationRequest {
    std::filesystem::path configDir;
    std::string installType;  // text of the install option
    std::string computerName;  // empty: the host name
    std::filesystem::path caFile;
    std::string pin;  // empty: register by install id
    bool userHasAdminPrivileges = true;
    bool useLocalEnv = false;
    std::string startControlUrl;
};

// Registers and writes the three files. False when the install type is
// unknown, the directory is unusable (checked before any request), no
// request can be made or sent, the reply does not say registered, or a file
// cannot be written.
bool RegisterToComServer(const RegistrationRequest& request, IComServerFactory& factory);
bool RegisterToComServer(const RegistrationRequest& request);
