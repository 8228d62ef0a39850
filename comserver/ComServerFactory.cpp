#include "comserver/ComServerFactory.h"

#include <array>

#include <fmt/format.h>

#include "BuildSettings.h"
#include "common/Log.h"
#include "common/SystemInfo.h"
#include "common/TagText.h"
#include "comserver/AuthComServer.h"
#include "config/ConfigManager.h"
#include "comserver/SimpleComServer.h"

namespace {

constexpr size_t kLegacyPinLength = 6;
constexpr const char* kLegacyRegion = "legacy";
constexpr size_t kMaxRegionLength = 63;
constexpr size_t kOperationCount = 6;

using PageRow = std::array<const char*, kOperationCount>;

// Pages by operation (RegisterComputer .. UpdateIp); null: no page.
constexpr PageRow kFerrowPages = {
    "register_computer_pin.php", "updater/remote_updater_check.php", "verifyserver.php",
    "delete_server.php",         "sessionend.php",                   "updateip.php",
};
constexpr PageRow kCorvelPages = {
    "register_computer.php", "updater/remote_updater_check.php", "verifyserver.php", nullptr, nullptr, "updateip.php",
};

bool IsRegional(InstallType type)
{
    return type == InstallType::Ferrow || type == InstallType::Qor;
}

}  // namespace

bool ComServerFactory::IsUsableRegion(const std::string& region)
{
    if (region.empty() || region.size() > kMaxRegionLength) {
        return false;
    }
    for (char c : region) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> ComServerFactory::GetOperationPage(InstallType installType, ComServerOperation operation)
{
    const PageRow* row = nullptr;
    if (installType == InstallType::Corvel) {
        row = &kCorvelPages;
    } else if (IsRegional(installType)) {
        row = &kFerrowPages;
    } else {
        LOG_ERROR("Unsupported install type.");
        return std::nullopt;
    }
    const auto index = static_cast<size_t>(operation);
    if (index >= kOperationCount || (*row)[index] == nullptr) {
        return std::nullopt;
    }
    return std::string((*row)[index]);
}

std::string ComServerFactory::GetHost(InstallType installType, ComServerOperation operation,
                                      const std::string& region, bool useLocalEnv)
{
    if (installType == InstallType::Corvel) {
        const char* label = operation == ComServerOperation::RegisterComputer
                                ? BuildSettings::VLM_COMSERVER_CORVEL_REGISTRATION_LABEL
                                : BuildSettings::VLM_COMSERVER_CORVEL_LABEL;
        return fmt::format("{}.{}", label, BuildSettings::VLM_COMSERVER_CORVEL_DOMAIN);
    }
    const char* label = useLocalEnv ? BuildSettings::VLM_COMSERVER_STAGE_LABEL : BuildSettings::VLM_COMSERVER_PROD_LABEL;
    if (region.empty() || region == kLegacyRegion) {
        return fmt::format("{}.{}", label, BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN);
    }
    if (!IsUsableRegion(region)) {
        // The region comes from a reply or the unique id; it must not be able
        // to choose another host. Its text is not logged: it is outside input.
        LOG_WARNING("Region is not a plain host label; using the legacy ComServer host");
        return fmt::format("{}.{}", label, BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN);
    }
    return fmt::format("{}.{}.{}", label, region, BuildSettings::VLM_COMSERVER_REGIONAL_DOMAIN);
}

std::unique_ptr<IComServer> ComServerFactory::MakeRequest(bool useAuthentication,
                                                          const std::atomic<bool>* keepRunning,
                                                          const std::string& url)
{
    const ConfigData& config = ConfigManager::GetInstance().GetConfig();
    if (useAuthentication) {
        return std::make_unique<AuthComServer>(url, keepRunning, config.caCertFile.string(), GetSystemVersion(),
                                               config.secretKey);
    }
    return std::make_unique<SimpleComServer>(url, keepRunning, config.caCertFile.string(), config.version,
                                             GetSystemVersion());
}

std::string ComServerFactory::CheckPinRegion(bool useAuthentication, const std::atomic<bool>* keepRunning,
                                             bool useLocalEnv, const std::string& pin,
                                             const std::string& startControlUrl)
{
    const std::string url = !startControlUrl.empty() ? startControlUrl
                            : useLocalEnv            ? std::string(BuildSettings::VLM_PIN_REGION_CHECK_URL_STAGE)
                                                     : std::string(BuildSettings::VLM_PIN_REGION_CHECK_URL);
    auto request = MakeRequest(useAuthentication, keepRunning, url);
    request->AddParameter("pinCode", pin);
    std::string reply;
    // A failed check is not reported: the region then falls back to the configuration's.
    request->Connect(reply);
    std::string region;
    FindTag(reply, "region", region);
    return region;
}

std::unique_ptr<IComServer> ComServerFactory::Create(bool useAuthentication, const std::atomic<bool>* keepRunning,
                                                     InstallType installType, ComServerOperation operation,
                                                     bool useLocalEnv, const std::string& pin,
                                                     const std::string& startControlUrl)
{
    const auto page = GetOperationPage(installType, operation);
    if (!page) {
        return nullptr;
    }
    const ConfigData& config = ConfigManager::GetInstance().GetConfig();

    std::string region;
    if (operation == ComServerOperation::RegisterComputer && IsRegional(installType)) {
        region = pin.size() == kLegacyPinLength
                     ? std::string(kLegacyRegion)
                     : CheckPinRegion(useAuthentication, keepRunning, useLocalEnv, pin, startControlUrl);
    }
    if (region.empty()) {
        region = config.region;
    }

    std::string url = fmt::format("https://{}:{}/comserver/{}", GetHost(installType, operation, region, useLocalEnv),
                                  BuildSettings::VLM_COMSERVER_PORT, *page);
    if (operation == ComServerOperation::DeleteServer && IsRegional(installType)) {
        url += "?sid=" + config.serverUniqueId;
    }
    return MakeRequest(useAuthentication, keepRunning, url);
}
