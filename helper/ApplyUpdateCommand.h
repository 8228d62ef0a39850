#pragma once
// Installs a new version of the programs: downloads the package of an
// APPLY_UPDATE order (or copies the operator's --upgrade file) into a
// private folder, accepts it only when the trusted key signed it, installs
// that very file with the distribution's tool (no shell anywhere), and when
// the installed vlmhelper reports a new version, records it in ".config" and
// restarts the helper's own service.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/ICommand.h"
#include "config/ConfigData.h"
#include "helper/IFileDownloader.h"

// Where the installation step looks; tests point it at fixtures.
struct InstallEnvironment {
    std::filesystem::path programDir;  // the installed programs
    std::string programName;           // this program's short name
    std::filesystem::path releaseDir = "/etc";  // holds os-release (or older *-release files)
    std::filesystem::path osReleaseFallback = "/usr/lib/os-release";  // read when releaseDir has none
    static InstallEnvironment Default();
};

class ApplyUpdateCommand : public ICommand {
public:
    static constexpr int kDownloadAttempts = 16;
    static constexpr std::uint32_t kDefaultMaximumWaitTime = 10800;

    // An order from the ComServer.
    ApplyUpdateCommand(std::shared_ptr<IFileDownloader> downloader, std::string cmdid, std::string url,
                       std::string packageFileName, std::string cmdArgs, bool updateWhileInSession,
                       std::uint32_t updateWhileInSessionMaximumWaitTime);
    // The --upgrade run: nothing to download.
    explicit ApplyUpdateCommand(bool restartAfterInstall);

    bool Execute() override;
    std::string ToString() const override;

    // Installs a local package; the file itself is copied first and left
    // where it is.
    bool Install(const std::filesystem::path& path, const std::string& arguments);

    void SetEnvironment(InstallEnvironment environment) { m_environment = std::move(environment); }

    // "vlm_ferrow_helper.service" and the others, by install type.
    static std::string HelperServiceName(InstallType installType);
    // ".deb" or ".rpm" for a package name (any letter case), else "".
    static std::string PackageType(const std::filesystem::path& path);
    // Whether .rpm packages go to zypper: os-release (links followed) names
    // a SUSE distribution; without os-release, a *-release file mentions it.
    static bool IsSuse(const InstallEnvironment& environment);

private:
    bool InstallPrivateFile(const std::filesystem::path& package, const std::filesystem::path& workDir);
    bool RunPackageTool(const std::filesystem::path& package, const std::string& type);
    void SetNoRestartRequired();
    bool FinishUpgrade(const std::string& service);
    void CleanUp(const std::filesystem::path& path);

    std::shared_ptr<IFileDownloader> m_downloader;
    std::string m_cmdid;
    std::string m_updatePackageUrl;
    std::string m_packageFileName;
    std::string m_cmdArgs;
    bool m_updateWhileInSession = false;
    bool m_allowShellScript = false;
    bool m_restartAfterInstall = true;
    std::uint32_t m_updateWhileInSessionMaximumWaitTime = kDefaultMaximumWaitTime;
    InstallEnvironment m_environment = InstallEnvironment::Default();
};
