#include "helper/CommandFactory.h"

#include <regex>

#include "common/Log.h"
#include "common/RebootSystemCommand.h"
#include "common/RestartBaseAgentCommand.h"
#include "common/ShutDownSystemCommand.h"
#include "common/StopBaseAgentCommand.h"
#include "common/TagText.h"
#include "comserver/ComServerForm.h"
#include "helper/ApplyUpdateCommand.h"
#include "helper/FileDownloader.h"
#include "helper/StartBaseAgentCommand.h"

namespace {

constexpr size_t kMaxUrlLength = 2048;

}  // namespace

CommandFactory::CommandFactory()
    : CommandFactory([] { return std::make_shared<FileDownloader>(); })
{
}

CommandFactory::CommandFactory(DownloaderMaker makeDownloader) : m_makeDownloader(std::move(makeDownloader)) {}

std::string CommandFactory::PackageFileNameOf(const std::string& url)
{
    const size_t slash = url.rfind('/');
    return slash == std::string::npos ? std::string("tempfile") : url.substr(slash + 1);
}

bool CommandFactory::IsAcceptablePackageName(const std::string& name)
{
    static const std::regex pattern("^[A-Za-z0-9._+~-]{1,128}$");
    return std::regex_match(name, pattern) && !ApplyUpdateCommand::PackageType(name).empty();
}

bool CommandFactory::IsAcceptableUrl(const std::string& url)
{
    // Plain URL characters only: nothing a shell or a header could read as
    // anything but text, even though no shell ever sees it.
    static const std::regex pattern("^[A-Za-z0-9._~:/?#@%+=,\\[\\]-]+$");
    return url.size() <= kMaxUrlLength && FileDownloader::IsHttpsUrl(url) && std::regex_match(url, pattern);
}

std::shared_ptr<ICommand> CommandFactory::CreateCommand(std::string_view order)
{
    std::string action = "none";
    if (!FindTag(order, "action", action)) {
        LOG_ERROR("Command doesn't contain action name");
        return nullptr;
    }
    std::string cmdid = "0";
    if (!FindTag(order, "cmdid", cmdid)) {
        LOG_ERROR("Command doesn't contain cmdid");
        return nullptr;
    }
    if (action == "APPLY_UPDATE") {
        LOG_INFO("Creating APPLY_UPDATE command");
        return CreateApplyUpdate(order, cmdid);
    }
    if (action == "STOP_BASE_AGENT") {
        LOG_INFO("Creating STOP_BASE_AGENT command");
        return std::make_shared<StopBaseAgentCommand>();
    }
    if (action == "START_BASE_AGENT") {
        LOG_INFO("Creating START_BASE_AGENT command");
        return std::make_shared<StartBaseAgentCommand>();
    }
    if (action == "RESTART_BASE_AGENT") {
        LOG_INFO("Creating RESTART_BASE_AGENT");
        return std::make_shared<RestartBaseAgentCommand>();
    }
    if (action == "REBOOT_SYSTEM") {
        LOG_INFO("Creating REBOOT_SYSTEM");
        return std::make_shared<RebootSystemCommand>(0);
    }
    if (action == "SHUTDOWN_SYSTEM") {
        LOG_INFO("Creating SHUTDOWN_SYSTEM");
        return std::make_shared<ShutDownSystemCommand>(0);
    }
    LOG_ERROR("Unknown commandName: {}", HeaderSafe(action));
    return nullptr;
}

std::shared_ptr<ICommand> CommandFactory::CreateApplyUpdate(std::string_view order, const std::string& cmdid)
{
    std::string url;
    if (!FindTag(order, "url", url)) {
        LOG_ERROR("ApplyUpdateCommand doesn't contain url");
        return nullptr;
    }
    if (!IsAcceptableUrl(url)) {
        LOG_ERROR("ApplyUpdateCommand refused: the url is not a plain https address");
        return nullptr;
    }
    const std::string packageFileName = PackageFileNameOf(url);
    if (!IsAcceptablePackageName(packageFileName)) {
        LOG_ERROR("ApplyUpdateCommand refused: the url does not end in a .deb or .rpm package name");
        return nullptr;
    }
    std::string cmdArgs;
    FindTag(order, "cmdargs", cmdArgs);
    bool updateWhileInSession = true;
    std::string text;
    if (!FindTag(order, "update_while_in_session", text) ||
        !FindBool(order, "update_while_in_session", updateWhileInSession)) {
        updateWhileInSession = true;
        LOG_TRACE("ApplyUpdateCommand doesn't contain update_while_in_session");
    }
    std::uint64_t waitTime = ApplyUpdateCommand::kDefaultMaximumWaitTime;
    if (!FindTag(order, "update_while_in_session_maximum_wait_time", text) ||
        !FindInt(order, "update_while_in_session_maximum_wait_time", waitTime)) {
        waitTime = ApplyUpdateCommand::kDefaultMaximumWaitTime;
        LOG_TRACE("ApplyUpdateCommand doesn't contain update_while_in_session_maximum_wait_time");
    }
    return std::make_shared<ApplyUpdateCommand>(m_makeDownloader(), cmdid, url, packageFileName, cmdArgs,
                                                updateWhileInSession, static_cast<std::uint32_t>(waitTime));
}
