// Package installation in process: the signed package from the download
// is installed by the right tool from its argument vector, the version
// test decides, and the private folder is gone on every path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "config/ConfigManager.h"
#include "helper/ApplyUpdateCommand.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

class CopyingDownloader : public IFileDownloader {
public:
    explicit CopyingDownloader(std::filesystem::path source) : m_source(std::move(source)) {}
    bool DownloadFile(const std::string&, const std::filesystem::path& target, bool) override
    {
        ++calls;
        std::error_code ec;
        return !m_source.empty() && std::filesystem::copy_file(m_source, target, ec);
    }
    int calls = 0;

private:
    std::filesystem::path m_source;
};

class HelperInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TestPackages& packages = GetTestPackages();
        setenv("VLM_TEST_SIGNING_FINGERPRINT", packages.trustedFingerprint.c_str(), 1);
        setenv("VLM_TEST_SIGNING_KEY_FILE", packages.KeyFile().c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() / "tmp");
        std::filesystem::create_directories(m_dir.Path() / "conf");
        std::filesystem::create_directories(m_dir.Path() / "bin");
        std::filesystem::create_directories(m_dir.Path() / "etc");
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old != nullptr ? old : "";
        setenv("TMPDIR", (m_dir.Path() / "tmp").c_str(), 1);
        ASSERT_TRUE(WriteType1Config(m_dir.Path() / "conf", "a-b-eu-c-d-e", "computer", ""));
        ASSERT_TRUE(ConfigManager::GetInstance().Load(m_dir.Path() / "conf"));
        SetInstalledVersion("0.00.49");
    }
    void TearDown() override
    {
        if (m_oldTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", m_oldTmp.c_str(), 1);
        }
    }

    void SetInstalledVersion(const std::string& version)
    {
        const auto script = m_dir.Path() / "bin" / "vlmhelper";
        std::ofstream(script) << "#!/bin/sh\necho \"VLM_VERSION_INFO: banner\"\necho " << version << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    InstallEnvironment Environment() const
    {
        InstallEnvironment environment;
        environment.programDir = m_dir.Path() / "bin";
        environment.programName = "vlmhelper";
        environment.releaseDir = m_dir.Path() / "etc";
        environment.osReleaseFallback = m_dir.Path() / "usr-lib-os-release";
        return environment;
    }

    ApplyUpdateCommand Order(const std::string& packageName, std::shared_ptr<CopyingDownloader> downloader)
    {
        ApplyUpdateCommand command(downloader, "1", "https://updates.example/" + packageName, packageName, "", true,
                                   10800);
        command.SetEnvironment(Environment());
        return command;
    }

    // Nothing of the private folders stays behind.
    bool TempIsEmpty() const { return std::filesystem::is_empty(m_dir.Path() / "tmp" ); }

    static std::string PrivatePathPattern(const std::string& name)
    {
        return ".*/tmp/vlm_update_[A-Za-z0-9]{6}/" + name;
    }

    TempDir m_dir;
    StubTools m_tools;
    std::string m_oldTmp;
};

bool OnlyMarkerLeft(const std::filesystem::path& tmp)
{
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        if (entry.path().filename() != "vlm_noRestart.txt") {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_F(HelperInstallTest, SignedDebIsInstalledThenTheVersionRecordedAndTheServiceRestarted)
{
    auto downloader = std::make_shared<CopyingDownloader>(GetTestPackages() / "good.deb");
    ApplyUpdateCommand command = Order("vlm_0.00.49_amd64.deb", downloader);
    EXPECT_TRUE(command.Execute());
    EXPECT_EQ(downloader->calls, 1);
    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_TRUE(std::regex_match(calls[0], std::regex("apt install -y -o Dpkg::Options::=--force-confdef -o "
                                                      "Dpkg::Options::=--force-confold " +
                                                      PrivatePathPattern("vlm_0.00.49_amd64.deb"))))
        << calls[0];
    EXPECT_EQ(calls[1], "systemctl --no-block restart vlm_ferrow_helper.service");
    EXPECT_TRUE(OnlyMarkerLeft(m_dir.Path() / "tmp"));
    EXPECT_EQ(ConfigManager::GetInstance().GetConfig().version, "0.00.49");
    EXPECT_NE(ConfigManager::ReadFile(m_dir.Path() / "conf" / ".config").find("<version>0.00.49</version>"),
              std::string::npos);
}

TEST_F(HelperInstallTest, UntrustedDebsAreRefusedAndDeleted)
{
    for (const char* name : {"unsigned.deb", "foreign.deb", "tampered.deb", "extra.deb", "duplicate.deb", "twosigs.deb"}) {
        auto downloader = std::make_shared<CopyingDownloader>(GetTestPackages() / name);
        ApplyUpdateCommand command = Order("agent.deb", downloader);
        EXPECT_FALSE(command.Execute()) << name;
        EXPECT_TRUE(m_tools.Calls().empty()) << name;
        EXPECT_TRUE(TempIsEmpty()) << name;
    }
    EXPECT_EQ(ConfigManager::GetInstance().GetConfig().version, "0.00.48");
}

// Which tool installs an .rpm: os-release in /etc (a link to it is
// followed), else the one in /usr/lib, else any older *-release file.
TEST_F(HelperInstallTest, SuseFoundFromOsRelease)
{
    const auto etc = m_dir.Path() / "etc";
    struct Case {
        const char* etcOsRelease;     // nullptr: none
        const char* usrLibOsRelease;  // nullptr: none
        const char* legacyFile;       // nullptr: none
        bool linked;                  // /etc/os-release is a link to the text
        bool suse;
    } cases[] = {
        {"NAME=\"Fedora Linux\"\nID=fedora\n", nullptr, nullptr, false, false},
        {"NAME=\"openSUSE Leap\"\nID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", nullptr, nullptr, false, true},
        {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", nullptr, nullptr, true, true},
        {"NAME=\"SLES\"\nID=\"sles\"\nID_LIKE=\"suse\"\n", nullptr, nullptr, true, true},
        {"ID=fedora\n", "ID=sles\n", nullptr, true, false},
        {nullptr, "ID=opensuse-tumbleweed\n", nullptr, false, true},
        {nullptr, "ID=rhel\nID_LIKE=\"fedora\"\n", nullptr, false, false},
        // os-release decides even where an old file mentions SUSE.
        {"ID=centos\nID_LIKE=\"rhel fedora\"\n", nullptr, "openSUSE 11.4 (x86_64)\n", false, false},
        {nullptr, nullptr, "SUSE Linux Enterprise Server 11 (x86_64)\n", false, true},
        {nullptr, nullptr, nullptr, false, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(etc);
        std::filesystem::create_directories(etc);
        std::filesystem::remove(m_dir.Path() / "usr-lib-os-release");
        if (c.etcOsRelease != nullptr && c.linked) {
            std::ofstream(m_dir.Path() / "os-release-target") << c.etcOsRelease;
            std::filesystem::create_symlink("../os-release-target", etc / "os-release");
        } else if (c.etcOsRelease != nullptr) {
            std::ofstream(etc / "os-release") << c.etcOsRelease;
        }
        if (c.usrLibOsRelease != nullptr) {
            std::ofstream(m_dir.Path() / "usr-lib-os-release") << c.usrLibOsRelease;
        }
        if (c.legacyFile != nullptr) {
            std::ofstream(etc / "SuSE-release") << c.legacyFile;
        }
        EXPECT_EQ(ApplyUpdateCommand::IsSuse(Environment()), c.suse)
            << (c.etcOsRelease ? c.etcOsRelease : "-") << " | " << (c.usrLibOsRelease ? c.usrLibOsRelease : "-")
            << " | " << (c.legacyFile ? c.legacyFile : "-");
    }
}

TEST_F(HelperInstallTest, RpmUsesYumOrOnSuseZypperWithoutItsOwnKeyCheck)
{
    if (!GetTestPackages().haveRpm) {
        GTEST_SKIP() << "rpmbuild and rpmsign are not installed";
    }
    std::ofstream(m_dir.Path() / "etc" / "os-release") << "NAME=\"Fedora Linux\"\nID=fedora\n";
    auto downloader = std::make_shared<CopyingDownloader>(GetTestPackages() / "good.rpm");
    EXPECT_TRUE(Order("agent.RPM", downloader).Execute());
    auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_TRUE(std::regex_match(calls[0], std::regex("yum -y install " + PrivatePathPattern("agent.RPM"))))
        << calls[0];

    std::ofstream(m_dir.Path() / "etc" / "os-release") << "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n";
    EXPECT_TRUE(Order("agent.rpm", downloader).Execute());
    calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
    EXPECT_TRUE(std::regex_match(calls[2], std::regex("zypper --non-interactive --no-gpg-checks install " +
                                                      PrivatePathPattern("agent.rpm"))))
        << calls[2];

    for (const char* name : {"unsigned.rpm", "foreign.rpm"}) {
        auto bad = std::make_shared<CopyingDownloader>(GetTestPackages() / name);
        const size_t before = m_tools.Calls().size();
        EXPECT_FALSE(Order("agent.rpm", bad).Execute()) << name;
        EXPECT_EQ(m_tools.Calls().size(), before) << name;
    }
    EXPECT_TRUE(OnlyMarkerLeft(m_dir.Path() / "tmp"));
}

// Debian versions such as 1.0~rc1 name the package file with a tilde.
TEST_F(HelperInstallTest, PreReleasePackageNameIsInstalled)
{
    auto downloader = std::make_shared<CopyingDownloader>(GetTestPackages() / "good.deb");
    EXPECT_TRUE(Order("vlm_1.0~rc1_amd64.deb", downloader).Execute());
    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    // The record quotes an argument holding '~': one argument, the whole path.
    EXPECT_TRUE(std::regex_match(
        calls[0], std::regex(".*--force-confold '" + PrivatePathPattern("vlm_1\\.0~rc1_amd64\\.deb") + "'")))
        << calls[0];
}

TEST_F(HelperInstallTest, FailedToolOrUnchangedVersionIsAFailure)
{
    m_tools.SetExitStatus("apt", 100);
    auto downloader = std::make_shared<CopyingDownloader>(GetTestPackages() / "good.deb");
    EXPECT_FALSE(Order("agent.deb", downloader).Execute());
    ASSERT_EQ(m_tools.Calls().size(), 1u);

    m_tools.SetExitStatus("apt", 0);
    SetInstalledVersion("0.00.48");
    EXPECT_FALSE(Order("agent.deb", downloader).Execute());
    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rfind("apt install", 0), 0u);
    EXPECT_EQ(ConfigManager::GetInstance().GetConfig().version, "0.00.48");
    EXPECT_TRUE(OnlyMarkerLeft(m_dir.Path() / "tmp"));
}

TEST_F(HelperInstallTest, DownloadIsTriedSixteenTimesThenReported)
{
    auto downloader = std::make_shared<CopyingDownloader>("");
    EXPECT_FALSE(Order("agent.deb", downloader).Execute());
    EXPECT_EQ(downloader->calls, ApplyUpdateCommand::kDownloadAttempts);
    EXPECT_TRUE(m_tools.Calls().empty());
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(HelperInstallTest, LocalUpgradeInstallsAPrivateCopyAndKeepsTheOperatorsFile)
{
    const auto operatorFile = m_dir.Path() / "mine.deb";
    std::filesystem::copy_file(GetTestPackages() / "good.deb", operatorFile);
    ApplyUpdateCommand command(true);
    command.SetEnvironment(Environment());
    EXPECT_TRUE(command.Install(operatorFile, ""));
    EXPECT_TRUE(std::filesystem::exists(operatorFile));
    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(std::regex_match(calls[0], std::regex(".*--force-confold " + PrivatePathPattern("package.deb"))))
        << calls[0];

    const auto tar = m_dir.Path() / "mine.tar";
    std::ofstream(tar) << "x";
    EXPECT_FALSE(command.Install(tar, ""));
    EXPECT_TRUE(std::filesystem::exists(tar));
    EXPECT_EQ(m_tools.Calls().size(), 2u);
}
