#pragma once
// What the desktop black-box tests set up before their daemon starts: a
// folder with vlmdaemon and the real vlmagent beside it (the daemon starts
// the agent beside itself, as nobody, who must be able to reach it), conf/
// with the configuration of an install-type-1 computer, logs/, the
// ComServer stand-in whose verification sends the daemon to the gateway
// stand-in, and that gateway with a port for viewers.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/BlackBoxConfig.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/TempDir.h"

class DesktopDaemonFixture {
public:
    // Read and run by everyone, written by the owner only.
    static constexpr auto kRunnableByAll = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec;

    DesktopDaemonFixture(const std::string& uniqueId, const std::string& serverName, const std::string& serverId,
                         const std::string& serverPassword)
        : m_bin(m_dir.Path() / "bin"),
          m_conf(m_dir.Path() / "conf"),
          m_logs(m_dir.Path() / "logs"),
          m_comServer(StartType1ComServer()),
          m_gateway({"--viewer-port", "0", "--wait-interval", "5"}) {
        namespace fs = std::filesystem;
        fs::permissions(m_dir.Path(), kRunnableByAll);
        fs::create_directories(m_bin);
        fs::permissions(m_bin, kRunnableByAll);
        fs::copy_file(VLM_BIN_DIR "/vlmdaemon", Daemon());
        fs::copy_file(VLM_BIN_DIR "/vlmagent", Agent());
        fs::permissions(Agent(), kRunnableByAll);
        fs::create_directories(m_conf);
        fs::create_directories(m_logs);
        m_configured = m_comServer && WriteType1Config(m_conf, uniqueId, serverName, m_comServer->CaFile());
        if (m_configured && m_gateway.ViewerPort() > 0) {
            m_comServer->SetReply("verifyserver.php", Type1VerifyReply(serverId, m_gateway.Port(), serverPassword));
        }
    }

    // The configuration is written and the gateway takes viewers.
    bool Ready() const { return m_configured && m_gateway.ViewerPort() > 0; }

    const std::filesystem::path& Folder() const { return m_dir.Path(); }
    std::filesystem::path Daemon() const { return m_bin / "vlmdaemon"; }
    std::filesystem::path Agent() const { return m_bin / "vlmagent"; }
    const std::filesystem::path& Logs() const { return m_logs; }
    // The daemon's command line in normal mode, logging at debug level.
    std::vector<std::string> DaemonArguments() const {
        return {"--confdir", m_conf.string(), "--logpath", m_logs.string(), "--loglevel", "debug"};
    }
    ComServerStandIn& ComServer() { return *m_comServer; }
    GatewayStandIn& Gateway() { return m_gateway; }

private:
    TempDir m_dir;
    std::filesystem::path m_bin;
    std::filesystem::path m_conf;
    std::filesystem::path m_logs;
    std::unique_ptr<ComServerStandIn> m_comServer;
    GatewayStandIn m_gateway;
    bool m_configured = false;
};
