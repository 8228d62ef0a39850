#pragma once
// The pre-installer's modes: print the banner, register the computer by PIN
// and write ".config", or unregister the computer an existing ".config"
// names. Each returns the program's exit code.

#include <cstdint>
#include <filesystem>
#include <string>

#include "preinstaller/PreinstallerOptions.h"
#include "preinstaller/RunCmd.h"

enum PreinstallerExitCode : int {
    kExitOk = 0,
    kExitGeneralError = 32,
    kExitConfigFile = 36,
    kExitUnregistration = 48,
};

class Preinstaller {
public:
    Preinstaller(CommandRunnerFn runner, std::string registrationHead, std::string unregistrationHead);

    int Run(const PreinstallerOptions& options);
    int Register(const PreinstallerOptions& options);
    int UnregisterServer(const std::filesystem::path& configPath);

    // The exit status of a refused registration: the low 8 bits of the
    // ComServer's error id, or kExitGeneralError when those are 0, so that
    // a refusal never reads as success.
    static int ExitCodeForErrorId(int64_t errorId);

private:
    CommandRunnerFn m_runner;
    std::string m_registrationHead;
    std::string m_unregistrationHead;
};
