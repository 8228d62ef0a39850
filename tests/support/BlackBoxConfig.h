#pragma once
// The set-up the daemon's black-box tests share: a ComServer stand-in that
// answers as the verification host of an install-type-1 computer in region
// "eu" (in the test sandbox, at that host's real name and port), and that
// computer's configuration file.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "comserver/ComServerFactory.h"
#include "config/ConfigManager.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/Sandbox.h"

inline std::unique_ptr<ComServerStandIn> StartType1ComServer() {
    auto options = DefaultComServerOptions();
    // Install type 1 keeps no stored authorization key: its challenge
    // answers are keyed with the empty key.
    options.key = "";
    options.dnsNames = {ComServerFactory::GetHost(InstallType::Ferrow, ComServerOperation::VerifyServer, "eu", false)};
    return Sandbox::StartComServer(options);
}

// `adjust` may change the record before it is written.
inline bool WriteType1Config(const std::filesystem::path& folder, const std::string& uniqueId,
                             const std::string& serverName, const std::string& caFile,
                             const std::function<void(ConfigData&)>& adjust = {}) {
    ConfigData config;
    config.serverUniqueId = uniqueId;
    config.serverName = serverName;
    config.language = "en";
    config.version = "0.00.48";
    config.installType = InstallType::Ferrow;
    config.caCertFile = caFile;
    if (adjust) {
        adjust(config);
    }
    return ConfigManager::WriteFile(folder / ".config", ConfigManager::BuildDocument(config, false, false));
}

// The verification reply that sends the daemon to the gateway stand-in on
// `gatewayPort` with one session allowed and the server password.
inline std::string Type1VerifyReply(const std::string& serverId, int gatewayPort, const std::string& serverPassword) {
    return "<serverid>" + serverId + "</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>" +
           std::to_string(gatewayPort) +
           "</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport>"
           "<maxsimultremotedesktopsessions>1</maxsimultremotedesktopsessions><serverpasswd>" + serverPassword +
           "</serverpasswd>";
}
