#include "helper/Unregister.h"

#include "common/Log.h"
#include "common/TagText.h"
#include "comserver/ComServerForm.h"
#include "config/ConfigManager.h"

namespace {

// The reply is a short flag; anything longer is cut in the log.
constexpr size_t kMaxLoggedReplyLength = 1024;

}  // namespace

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
    // The reply holds nothing secret (a success flag); an operator
    // unregistering wants to see it.
    LOG_INFO("Result of un-registration: {}", HeaderSafe(std::string_view(reply).substr(0, kMaxLoggedReplyLength)));
    std::uint64_t success = 0;
    if (!FindInt(reply, "success", success) || success == 0) {
        LOG_ERROR("Not valid response. <success> tag is missing or has wrong value.");
        return false;
    }
    return true;
}
