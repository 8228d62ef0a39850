// Package downloads against the ComServer stand-in over HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/ConfigManager.h"
#include "helper/FileDownloader.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/TempDir.h"

namespace {

class HelperDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = StartType1ComServer();
        ASSERT_GT(m_server->Port(), 0);
        const std::filesystem::path dir = m_server->Dir();
        std::filesystem::create_directories(dir / "files");
        std::filesystem::create_directories(dir / "redirects");
        std::ofstream(dir / "files" / "p.deb") << std::string(1000, 'x');
        std::ofstream(dir / "redirects" / "moved.deb") << Url("p.deb");
        std::ofstream(dir / "redirects" / "plain.deb") << "http://" << Host() << "/files/p.deb";
        ConfigManager::GetInstance().GetConfig().caCertFile = m_server->CaFile();
    }

    static std::string Host()
    {
        return ComServerFactory::GetHost(InstallType::Ferrow, ComServerOperation::UpdaterCheck, "eu", false);
    }
    static std::string Url(const std::string& name) { return "https://" + Host() + "/files/" + name; }

    std::unique_ptr<ComServerStandIn> m_server;
    TempDir m_dir;
};

}  // namespace

TEST_F(HelperDownload, FetchesOverHttpsAndFollowsOnlyHttpsRedirects)
{
    FileDownloader downloader;
    const auto target = m_dir.Path() / "a.deb";
    ASSERT_TRUE(downloader.DownloadFile(Url("p.deb"), target, false));
    EXPECT_EQ(std::filesystem::file_size(target), 1000u);
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An existing target without overwrite is left alone.
    EXPECT_FALSE(downloader.DownloadFile(Url("p.deb"), target, false));

    const auto moved = m_dir.Path() / "b.deb";
    EXPECT_TRUE(downloader.DownloadFile(Url("moved.deb"), moved, true));
    EXPECT_EQ(std::filesystem::file_size(moved), 1000u);
    EXPECT_FALSE(downloader.DownloadFile(Url("plain.deb"), m_dir.Path() / "c.deb", true));
    EXPECT_FALSE(downloader.DownloadFile("http://" + Host() + "/files/p.deb", m_dir.Path() / "d.deb", true));
}

TEST_F(HelperDownload, SizeCapAndUntrustedServerFail)
{
    FileDownloader small(999);
    EXPECT_FALSE(small.DownloadFile(Url("p.deb"), m_dir.Path() / "a.deb", true));
    FileDownloader exact(1000);
    EXPECT_TRUE(exact.DownloadFile(Url("p.deb"), m_dir.Path() / "a.deb", true));

    ConfigManager::GetInstance().GetConfig().caCertFile = m_server->OtherCaFile();
    FileDownloader downloader;
    EXPECT_FALSE(downloader.DownloadFile(Url("p.deb"), m_dir.Path() / "b.deb", true));
}

TEST_F(HelperDownload, NeverWritesThroughALink)
{
    const auto victim = m_dir.Path() / "victim";
    std::ofstream(victim) << "keep";
    const auto link = m_dir.Path() / "a.deb";
    std::filesystem::create_symlink(victim, link);
    FileDownloader downloader;
    EXPECT_FALSE(downloader.DownloadFile(Url("p.deb"), link, false));
    EXPECT_EQ(ConfigManager::ReadFile(victim), "keep");
    // With overwrite the link itself is replaced, its target untouched.
    EXPECT_TRUE(downloader.DownloadFile(Url("p.deb"), link, true));
    EXPECT_EQ(ConfigManager::ReadFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}
