#include "helper/Unregister.h"

#include "common/Log.h"
#include "common/TagText.h"
#include "config/ConfigManager.h"

bool DoUnregister(IComServerFactory& factory)
{
    LOG_INFO("Performing un-register");
    const ConfigData& config = ConfigManager::GetInstance().GetConfig();
    auto request = factory.Create(false, nullptr, config.installType, ComServerOperation::DeleteServer,
                                  config.useLocalEnv, "", "");
    if (!request) {
        return false;
    }
    request->PrepareRequest();
    std::string reply;
    if (!request->Connect(reply)) {
        LOG_ERROR("Failed to connect to un-register server");
        return false;
    }
    // The reply is the ComServer's own text: not above trace level.
    LOG_TRACE("Result of un-registration: {}", reply);
    std::uint64_t success = 0;
    if (!FindInt(reply, "success", success) || success == 0) {
        LOG_ERROR("Not valid response. <success> tag is missing or has wrong value.");
        return false;
    }
    return true;
}
