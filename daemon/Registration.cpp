#include "daemon/Registration.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include "BuildSettings.h"
#include "common/Log.h"
#include "common/SystemInfo.h"
#include "common/TagText.h"
#include "common/Version.h"
#include "comserver/ComServerFactory.h"
#include "comserver/ComServerKey.h"
#include "common/SecretText.h"
#include "config/ConfigManager.h"

namespace {

constexpr std::uint32_t kRegistrationTcpPort = 5496;
constexpr std::uint64_t kRegisteredRetcode = 1;
constexpr const char kSkFile[] = ".sk";

constexpr std::array<std::pair<const char*, InstallType>, 5> kInstallTypeNames = {{
    {"none", InstallType::None},
    {"ferrow", InstallType::Ferrow},
    {"corvel", InstallType::Corvel},
    {"velmora", InstallType::Velmora},
    {"qor", InstallType::Qor},
}};

ConfigData RegistrationConfig(const RegistrationRequest& request, InstallType type, const std::string& computerName,
                              const std::string& serverUniqueId, bool userHasAdminPrivileges) {
    ConfigData config;
    config.serverUniqueId = serverUniqueId;
    config.serverName = computerName;
    config.caCertFile = request.caFile;
    config.language = "en";
    config.version = kVersionShort;
    config.tcpServerPort = kRegistrationTcpPort;
    config.tcpForwardingAllowed = 0;
    config.rdpForwardingAllowed = 0;
    config.installType = type;
    config.useLocalEnv = request.useLocalEnv;
    config.userHasAdminPrivileges = userHasAdminPrivileges;
    return config;
}


}  // namespace

std::optional<InstallType> InstallTypeFromString(std::string_view text) {
    for (const auto& [name, type] : kInstallTypeNames) {
        if (text == name) return type;
    }
    LOG_ERROR("Uknown install type");
    return std::nullopt;
}

std::string GenerateKeyFromAAK(const std::string& aak) { return EncryptStoredKey(aak); }

bool ParseRegisterResponse(std::string_view reply) {
    std::string registered;
    FindTag(reply, "server_registered", registered);
    if (registered == "true") {
        std::uint64_t retcode = 0;
        FindIntAutoBase(reply, "retcode", retcode);
        if (retcode != kRegisteredRetcode) {
            LOG_ERROR("Server registered with invalid return code: {}", retcode);
            return false;
        }
        return true;
    }
    std::uint64_t errorId = 0;
    std::string errorMessage;
    if (FindInt(reply, "errormsgid", errorId) && errorId != 0 && FindTag(reply, "errormsg", errorMessage)) {
        LOG_ERROR("Register ComServer failed with err code {} and err message {}", errorId, errorMessage);
    }
    return false;
}

bool RegisterToComServer(const RegistrationRequest& request) {
    ComServerFactory factory;
    return RegisterToComServer(request, factory);
}

bool RegisterToComServer(const RegistrationRequest& request, IComServerFactory& factory) {
    const std::string computerName = request.computerName.empty() ? GetHostName() : request.computerName;
    const std::optional<InstallType> type = InstallTypeFromString(request.installType);
    if (!type) return false;

    // The ComServer client takes the install type, CA file, version and
    // environment from the held configuration. A directory that cannot take
    // the files is refused before the ComServer is asked: a registration
    // whose keys cannot be kept is lost.
    ConfigManager& manager = ConfigManager::GetInstance();
    if (!manager.SetConfig(request.configDir, RegistrationConfig(request, *type, computerName, "", true))) {
        LOG_ERROR("Configuration directory {} cannot be used; not registering", request.configDir.string());
        return false;
    }

    const std::atomic<bool> keepRunning{true};
    std::unique_ptr<IComServer> server =
        factory.Create(false, &keepRunning, *type, ComServerOperation::RegisterComputer,
                       manager.GetConfig().useLocalEnv, request.pin, request.startControlUrl);
    if (!server) return false;

    server->AddParameter("ComputerName", computerName);
    server->AddParameter("msp_id", BuildSettings::VLM_REGISTRATION_MSP_ID);
    server->AddParameter("is_instance", "1");
    if (request.pin.empty()) {
        server->AddParameter("InstallID", BuildSettings::VLM_REGISTRATION_INSTALL_ID);
    } else {
        server->AddParameter("pincode", request.pin);
        LOG_INFO("Registering the computer by PIN");
    }

    server->PrepareRequest();
    SecretText reply;
    const bool connected = server->Connect(reply.text);
    server.reset();
    if (!connected) {
        LOG_ERROR("Failed to connect to register server");
        return false;
    }
    if (reply.text.empty()) return false;
    if (!ParseRegisterResponse(reply.text)) return false;

    std::string serverUniqueId;
    SecretText sk;
    FindTag(reply.text, "server_uniqueid", serverUniqueId);
    FindTag(reply.text, "sk", sk.text);
    // A configuration without the id never loads again: the daemon could not
    // start, so such a registration is no success.
    if (serverUniqueId.empty()) {
        LOG_ERROR("Registration reply holds no server unique id");
        return false;
    }

    if (!manager.SetConfig(request.configDir, RegistrationConfig(request, *type, computerName, serverUniqueId,
                                                                 request.userHasAdminPrivileges))) {
        LOG_ERROR("Registration reply refused: its values cannot be stored");
        return false;
    }

    SecretText aak;
    FindTag(reply.text, "aak", aak.text);
    if (!aak.text.empty()) {
        if (!ConfigManager::WriteFile(request.configDir / kSkFile, sk.text)) {
            LOG_ERROR("Failed to write {} in {}", kSkFile, request.configDir.string());
            return false;
        }
        SecretText stored;
        stored.text = GenerateKeyFromAAK(aak.text);
        if (!manager.WriteSecretKey(stored.text)) {
            LOG_ERROR("Failed to write .daemon in {}", request.configDir.string());
            return false;
        }
    }

    manager.ApplyRegistrationSettings(reply.text);
    if (!manager.Save()) {
        LOG_ERROR("Failed to write .config in {}", request.configDir.string());
        return false;
    }
    LOG_INFO("Computer registered");
    return true;
}
