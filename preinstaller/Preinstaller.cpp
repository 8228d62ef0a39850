#include "preinstaller/Preinstaller.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/Version.h"
#include "preinstaller/CommandText.h"
#include "preinstaller/ConfigFile.h"
#include "preinstaller/Messages.h"
#include "preinstaller/SecretMask.h"
#include "preinstaller/XmlTagView.h"

namespace {

constexpr int64_t kRegisteredRetcode = 1;
constexpr int64_t kExitStatusMask = 0xFF;

void RefuseValue(const std::string& name)
{
    WriteError(fmt::format("Refusing the {} value: it holds '&', '=', '%' or a control character", name));
}

}  // namespace

Preinstaller::Preinstaller(CommandRunnerFn runner, std::string registrationHead, std::string unregistrationHead)
    : m_runner(std::move(runner)),
      m_registrationHead(std::move(registrationHead)),
      m_unregistrationHead(std::move(unregistrationHead))
{
}

int Preinstaller::Run(const PreinstallerOptions& options)
{
    switch (options.mode) {
    case PreinstallerMode::Register:
        return Register(options);
    case PreinstallerMode::Unregister:
        return UnregisterServer(options.configPath);
    case PreinstallerMode::None:
        break;
    }
    fmt::print(stdout, "{}\n", VersionBanner());
    std::fflush(stdout);
    return kExitOk;
}

int Preinstaller::ExitCodeForErrorId(int64_t errorId)
{
    const int status = static_cast<int>(errorId & kExitStatusMask);
    return status == 0 ? kExitGeneralError : status;
}

int Preinstaller::Register(const PreinstallerOptions& options)
{
    // Checked before anything runs: such a value would add or garble form
    // fields at the ComServer.
    for (const FormParameter& parameter : options.parameters) {
        if (!IsSendableValue(parameter.value)) {
            RefuseValue(parameter.name);
            return kExitGeneralError;
        }
    }

    std::string answer;
    const bool started = m_runner(BuildRegistrationCommand(m_registrationHead, options.parameters), answer);
    if (!started) {
        answer.clear();
    }
    // The answer's own line breaks stay; nothing in it may steer the terminal.
    WriteInfo(fmt::format("ComServer responded {}", BlankControls(MaskSecrets(answer), "\n\t")));
    if (!started) {
        WriteInfo("Registration command failed with general error");
        UnregisterServer(options.configPath);
        return kExitGeneralError;
    }

    const XmlTagView view(answer);
    int64_t retcode = 0;
    bool registered = false;
    if (view.FindHexInt("retcode", retcode) && retcode == kRegisteredRetcode &&
        view.FindBool("server_registered", registered) && registered) {
        WriteInfo("Server correctly registered, creating config file");
        switch (WriteConfigFile(options.configPath, PreinstallerConfigText(answer, options.serverName))) {
        case ConfigWriteResult::Written:
            return kExitOk;
        case ConfigWriteResult::CannotOpen:
            WriteError(fmt::format("Cannot open file for writing: [{}]", QuotedPath(options.configPath)));
            return kExitConfigFile;
        case ConfigWriteResult::CannotWrite:
            WriteError(fmt::format("Cannot write file: [{}]", QuotedPath(options.configPath)));
            return kExitConfigFile;
        }
    }

    int64_t errorId = 0;
    if (view.FindHexInt("errormsgid", errorId)) {
        std::string message;
        view.FindTag("errormsg", message);
        WriteError(fmt::format("Error contacting ComServer({}):{}", errorId, BlankControls(message)));
        UnregisterServer(options.configPath);
        return ExitCodeForErrorId(errorId);
    }

    WriteError("Unexpected response from ComServer");
    UnregisterServer(options.configPath);
    return kExitGeneralError;
}

int Preinstaller::UnregisterServer(const std::filesystem::path& configPath)
{
    const std::optional<std::string> text = ReadConfigFile(configPath);
    if (!text) {
        WriteError(fmt::format("Cannot open file for writing: [{}]", QuotedPath(configPath)));
        return kExitConfigFile;
    }
    std::string uniqueId;
    if (!XmlTagView(*text).FindTag("server_uniqueid", uniqueId)) {
        WriteError("Cannot parse config file");
        return kExitUnregistration;
    }
    const std::string command = BuildUnregistrationCommand(m_unregistrationHead, uniqueId);
    WriteInfo("Unregistering on ComServer");
    std::string ignored;
    return m_runner(command, ignored) ? kExitOk : kExitUnregistration;
}
