#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "comserver/ComServerOperation.h"
#include "config/ConfigData.h"
#include "comserver/IComServer.h"

class IComServerFactory {
public:
    virtual ~IComServerFactory() = default;

    // A request object for one exchange, or none when the install type has
    // no page for the operation. `keepRunning` may be null (never stopped);
    // the caller keeps it alive during the exchange. The PIN and the
    // start-control URL are used by the registration only.
    virtual std::unique_ptr<IComServer> Create(bool useAuthentication, const std::atomic<bool>* keepRunning,
                                               InstallType installType, ComServerOperation operation,
                                               bool useLocalEnv, const std::string& pin,
                                               const std::string& startControlUrl) = 0;
};
