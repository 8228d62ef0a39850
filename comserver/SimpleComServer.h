#pragma once
// One POST to a ComServer page; whatever body comes back is the reply.

#include "comserver/HttpConnection.h"

class SimpleComServer : public HttpConnection {
public:
    // `version` goes into the ktrx-version header, `systemDescription`
    // into ktrx-agent-arch.
    SimpleComServer(std::string url, const std::atomic<bool>* keepRunning, std::string caCertFile,
                    std::string version, std::string systemDescription);

    bool Connect(std::string& reply) override;

private:
    std::string m_version;
    std::string m_systemDescription;
};
