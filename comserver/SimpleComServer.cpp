#include "comserver/SimpleComServer.h"

#include "common/Log.h"
#include "comserver/ComServerForm.h"

SimpleComServer::SimpleComServer(std::string url, const std::atomic<bool>* keepRunning, std::string caCertFile,
                                 std::string version, std::string systemDescription)
    : HttpConnection(std::move(url), keepRunning, std::move(caCertFile)),
      m_version(std::move(version)),
      m_systemDescription(std::move(systemDescription))
{
}

bool SimpleComServer::Connect(std::string& reply)
{
    if (!InitConnection()) {
        LOG_ERROR("Failed to initialize HttpConnection");
        return false;
    }
    const std::vector<std::string> headers = {
        "ktrx-auth: 1",
        "ktrx-version: " + HeaderSafe(m_version),
        "ktrx-agent-arch: " + HeaderSafe(m_systemDescription),
        "User-Agent: KTRX-Client",
    };
    HttpReply http;
    if (!Request(headers, http)) {
        LOG_ERROR("Connection to comserver failed");
        return false;
    }
    reply = std::move(http.body);
    return true;
}
