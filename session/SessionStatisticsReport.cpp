// The SessionEnd report: the statistics as the whole body of an
// authenticated request to the ComServer.
#include "session/SessionStatistics.h"

#include <atomic>

#include "common/Log.h"
#include "comserver/ComServerFactory.h"
#include "config/ConfigManager.h"
#include "session/handshake/ServerIdentity.h"

std::string SessionStatistics::BuildQuery() const
{
    const ConfigManager& manager = ConfigManager::GetInstance();
    std::string serverUniqueId;
    if (!manager.GetServerUniqueId(serverUniqueId)) {
        return {};
    }
    return BuildQuery(serverUniqueId, ServerIdentity::GetInstance().GetServerId(), manager.GetConfig().language,
                      NowNs());
}

void SendSessionStatistics(const SessionStatistics& statistics, IComServerFactory& factory)
{
    const ConfigData config = ConfigManager::GetInstance().GetConfig();
    // The report is bounded by the request time-outs; nothing else stops it.
    static const std::atomic<bool> kAlwaysRunning{true};
    auto request = factory.Create(true, &kAlwaysRunning, config.installType, ComServerOperation::SessionEnd,
                                  config.useLocalEnv, "", "");
    if (!request) {
        return;
    }
    request->AddRawParameter(statistics.BuildQuery());
    LOG_INFO("Sending statistics...");
    std::string reply;
    request->Connect(reply);
    LOG_INFO("Statistics sent...");
}
