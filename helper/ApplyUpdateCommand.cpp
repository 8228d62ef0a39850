#include "helper/ApplyUpdateCommand.h"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "BuildSettings.h"
#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/UniqueFd.h"
#include "common/Version.h"
#include "config/ConfigManager.h"
#include "helper/HelperInstallSettings.h"
#include "helper/OsRelease.h"
#include "helper/PackageSignature.h"
#include "helper/PrivateTempDir.h"

namespace {

constexpr const char kNoRestartMarker[] = "vlm_noRestart.txt";
constexpr size_t kMaxVersionLength = 64;
constexpr size_t kMaxReleaseFileBytes = 64 * 1024;

std::string JoinForLog(const std::vector<std::string>& argv)
{
    return fmt::format("{}", fmt::join(argv, " "));
}

bool RunChecked(const std::vector<std::string>& argv)
{
    LOG_INFO("Executing: {}", JoinForLog(argv));
    const CommandResult result = RunCommand(argv);
    if (!result.Succeeded()) {
        LOG_ERROR("Command failed (exit status {}): {}", result.exitStatus, JoinForLog(argv));
    }
    return result.Succeeded();
}

// Copies the operator's file into the private folder so that what is
// checked is what is installed, whoever owns the original.
bool CopyIntoPrivateFolder(const std::filesystem::path& from, const std::filesystem::path& to)
{
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!in.Valid() || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("Cannot read package {}", from.string());
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(BuildSettings::VLM_UPDATE_MAX_PACKAGE_BYTES)) {
        LOG_ERROR("Package {} is larger than the allowed {} bytes", from.string(),
                  BuildSettings::VLM_UPDATE_MAX_PACKAGE_BYTES);
        return false;
    }
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) {
        LOG_ERROR("Cannot open file {}", to.string());
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(in.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            LOG_ERROR("Cannot read package {}", from.string());
            return false;
        }
        if (n == 0) {
            break;
        }
        if (!WriteAll(out.Get(), std::string_view(buffer, static_cast<size_t>(n)))) {
            LOG_ERROR("Cannot write file {}", to.string());
            return false;
        }
    }
    return fsync(out.Get()) == 0;
}

}  // namespace

InstallEnvironment InstallEnvironment::Default()
{
    InstallEnvironment environment;
    environment.programDir = GetInstalledProgramDir();
    environment.programName = program_invocation_short_name;
    return environment;
}

ApplyUpdateCommand::ApplyUpdateCommand(std::shared_ptr<IFileDownloader> downloader, std::string cmdid, std::string url,
                                       std::string packageFileName, std::string cmdArgs, bool updateWhileInSession,
                                       std::uint32_t updateWhileInSessionMaximumWaitTime)
    : m_downloader(std::move(downloader)),
      m_cmdid(std::move(cmdid)),
      m_updatePackageUrl(std::move(url)),
      m_packageFileName(std::move(packageFileName)),
      m_cmdArgs(std::move(cmdArgs)),
      m_updateWhileInSession(updateWhileInSession),
      m_allowShellScript(false),
      m_restartAfterInstall(true),
      m_updateWhileInSessionMaximumWaitTime(updateWhileInSessionMaximumWaitTime)
{
}

ApplyUpdateCommand::ApplyUpdateCommand(bool restartAfterInstall) : m_restartAfterInstall(restartAfterInstall) {}

std::string ApplyUpdateCommand::ToString() const
{
    return fmt::format(
        "ApplyUpdateCommand cmdid: {}, updatePackageUrl: {}, updateWhileInSession: {}, "
        "updateWhileInSessionMaximumWaitTime: {}",
        m_cmdid, m_updatePackageUrl, m_updateWhileInSession ? "true" : "false", m_updateWhileInSessionMaximumWaitTime);
}

std::string ApplyUpdateCommand::HelperServiceName(InstallType installType)
{
    switch (installType) {
    case InstallType::Ferrow:
        return "vlm_ferrow_helper.service";
    case InstallType::Corvel:
        return "vlm_corvel_helper.service";
    case InstallType::Qor:
        return "vlm_qor_helper.service";
    default:
        return "vlm_zet_helper.service";
    }
}

std::string ApplyUpdateCommand::PackageType(const std::filesystem::path& path)
{
    std::string extension = path.filename().extension().string();
    ToLower(extension);
    return extension == ".deb" || extension == ".rpm" ? extension : std::string();
}

bool ApplyUpdateCommand::Execute()
{
    if (!m_downloader || PackageType(m_packageFileName).empty()) {
        LOG_ERROR("Unknown package type {}, Only DEB and RPM are supported", m_packageFileName);
        return false;
    }
    const std::string service = HelperServiceName(ConfigManager::GetInstance().GetConfig().installType);
    {
        PrivateTempDir folder;
        if (!folder.Create(PrivateTempDir::SystemTempDir())) {
            return false;
        }
        const std::filesystem::path target = folder.Path() / m_packageFileName;
        bool downloaded = false;
        for (int attempt = 0; attempt < kDownloadAttempts && !downloaded; ++attempt) {
            downloaded = m_downloader->DownloadFile(m_updatePackageUrl, target, true);
        }
        if (!downloaded) {
            LOG_ERROR("Download from {} into {} failed", m_updatePackageUrl, target.string());
            return false;
        }
        if (!InstallPrivateFile(target, folder.Path())) {
            return false;
        }
    }
    return !m_restartAfterInstall || FinishUpgrade(service);
}

bool ApplyUpdateCommand::Install(const std::filesystem::path& path, const std::string& /*arguments*/)
{
    // Shell-script packages (and their arguments) are never run.
    if (PackageType(path).empty()) {
        LOG_ERROR("Unknown package type {}, Only DEB and RPM are supported", path.filename().string());
        return false;
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        LOG_ERROR("Cannot read package {}", path.string());
        return false;
    }
    const std::string service = HelperServiceName(ConfigManager::GetInstance().GetConfig().installType);
    {
        PrivateTempDir folder;
        if (!folder.Create(PrivateTempDir::SystemTempDir())) {
            return false;
        }
        const std::filesystem::path copy = folder.Path() / ("package" + PackageType(absolute));
        if (!CopyIntoPrivateFolder(absolute, copy) || !InstallPrivateFile(copy, folder.Path())) {
            return false;
        }
    }
    return !m_restartAfterInstall || FinishUpgrade(service);
}

bool ApplyUpdateCommand::InstallPrivateFile(const std::filesystem::path& package, const std::filesystem::path& workDir)
{
    const std::string type = PackageType(package);
    PackageSignature signature(GetTrustedSigningKey(), workDir);
    const bool trusted =
        type == ".deb" ? signature.ValidateDebSignature(package) : signature.ValidateRpmSignature(package);
    if (!trusted) {
        LOG_ERROR("Skipping installation of {}, because it's not signed by trusted source", package.string());
        CleanUp(package);
        return false;
    }
    SetNoRestartRequired();
    const bool installed = RunPackageTool(package, type);
    CleanUp(package);
    if (!installed) {
        LOG_ERROR("Installation of {} failed", package.string());
        return false;
    }
    if (m_restartAfterInstall) {
        LOG_INFO("Installation of {} was successful. Scheduling self restart", package.string());
    }
    return true;
}

bool ApplyUpdateCommand::RunPackageTool(const std::filesystem::path& package, const std::string& type)
{
    if (type == ".deb") {
        // No questions and no prompt about changed configuration files: keep
        // the administrator's version.
        return RunChecked({"env", "DEBIAN_FRONTEND=noninteractive", "apt", "install", "-y", "-o",
                           "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                           package.string()});
    }
    if (IsSuse(m_environment)) {
        // zypper would check the signature once more against the system's
        // own key database, which does not hold the trusted key; the copy it
        // installs is the one whose signature was just verified against it.
        return RunChecked({"zypper", "--non-interactive", "--no-gpg-checks", "install", package.string()});
    }
    return RunChecked({"yum", "-y", "install", package.string()});
}

bool ApplyUpdateCommand::IsSuse(const InstallEnvironment& environment)
{
    std::optional<OsRelease> release = OsRelease::Read(environment.releaseDir / "os-release");
    if (!release) {
        release = OsRelease::Read(environment.osReleaseFallback);
    }
    if (release) {
        return release->IsSuse();
    }
    // Systems older than os-release name themselves in /etc/*-release only.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(environment.releaseDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 8 || name.compare(name.size() - 8, 8, "-release") != 0) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text(kMaxReleaseFileBytes, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        ToLower(text);
        if (text.find("suse") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void ApplyUpdateCommand::SetNoRestartRequired()
{
    // Nothing reads the marker; it is made without following a link planted
    // at its name, and a failure does not stop the installation.
    const std::filesystem::path marker = PrivateTempDir::SystemTempDir() / kNoRestartMarker;
    UniqueFd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_WARNING("Cannot create the marker file {}", marker.string());
    }
}

bool ApplyUpdateCommand::FinishUpgrade(const std::string& service)
{
    const std::filesystem::path program = m_environment.programDir / m_environment.programName;
    const std::vector<std::string> argv = {program.string(), "--version"};
    LOG_INFO("Executing: {}", JoinForLog(argv));
    const CommandResult result = RunCommand(argv);
    if (!result.started || result.lines.empty()) {
        LOG_ERROR("Upgrade failed. Cannot read the version of {}", program.string());
        return false;
    }
    for (const std::string& line : result.lines) {
        LOG_TRACE("Version info: {}", line);
    }
    const std::string version(Trim(result.lines.back()));
    if (version == kVersionShort) {
        LOG_ERROR("Upgrade failed. Process {} still on version: {}. Should have been: {}", program.string(),
                  kVersionShort, version);
        return false;
    }
    if (version.empty() || version.size() > kMaxVersionLength) {
        LOG_ERROR("Upgrade failed. Process {} reports no usable version", program.string());
        return false;
    }
    LOG_INFO("Upgrade done successfully. Process {} had version: {} now has: {}", program.string(), kVersionShort,
             version);
    LOG_DEBUG("Updating version in config file.");
    ConfigManager& manager = ConfigManager::GetInstance();
    if (!manager.SetValue(&ConfigData::version, version) || !manager.Save()) {
        LOG_ERROR("Cannot record version {} in the configuration", version);
    }
    // Queued only: the restart ends this very process.
    if (RunChecked({"systemctl", "--no-block", "restart", service})) {
        LOG_INFO("Service {} was restarted properly", service);
    } else {
        LOG_ERROR("Service {} wasn't restarted properly", service);
    }
    return true;
}

void ApplyUpdateCommand::CleanUp(const std::filesystem::path& path)
{
    if (unlink(path.c_str()) == 0) {
        LOG_INFO("File: {} successfully deleted", path.string());
    } else {
        LOG_ERROR("Error deleting file {}", path.string());
    }
}
