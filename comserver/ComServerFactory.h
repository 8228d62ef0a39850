#pragma once
// Builds ComServer request objects: page by install type and operation,
// host by region and environment (see cmake/settings/40-comserver.cmake),
// simple or authenticated exchange. Reads the process-wide configuration.

#include <optional>
#include <string>

#include "comserver/IComServerFactory.h"

class ComServerFactory : public IComServerFactory {
public:
    std::unique_ptr<IComServer> Create(bool useAuthentication, const std::atomic<bool>* keepRunning,
                                       InstallType installType, ComServerOperation operation, bool useLocalEnv,
                                       const std::string& pin, const std::string& startControlUrl) override;

    // The page of an operation for an install type; none for an operation
    // without a page (not logged) or an unsupported install type (logged).
    static std::optional<std::string> GetOperationPage(InstallType installType, ComServerOperation operation);
    // The host name for an install type, operation, region and environment.
    static std::string GetHost(InstallType installType, ComServerOperation operation, const std::string& region,
                               bool useLocalEnv);
    // A region is used in a host name only when it is one plain DNS label.
    static bool IsUsableRegion(const std::string& region);

private:
    std::string CheckPinRegion(bool useAuthentication, const std::atomic<bool>* keepRunning, bool useLocalEnv,
                               const std::string& pin, const std::string& startControlUrl);
    std::unique_ptr<IComServer> MakeRequest(bool useAuthentication, const std::atomic<bool>* keepRunning,
                                            const std::string& url);
};
