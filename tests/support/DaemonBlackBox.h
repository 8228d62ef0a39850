#pragma once
// The set-up the daemon's black-box suites share, as a fixture to derive
// from: a working folder with conf/ and logs/, the tool stand-ins, the
// ComServer stand-in (in the test sandbox, at its real host name and port)
// giving the server password through verification, a gateway stand-in,
// the configuration of an install-type-1 computer, and the built vlmdaemon
// started in normal mode against them. At the end the daemon must stop
// cleanly at the end of its input with nothing from a sanitizer.
//
//   class MySuite : public DaemonBlackBoxTest {
//       void SetUp() override { SetUpWorld("a-b-eu-c-d-e", "mine", "100200300", "server-password"); }
//   };
//   TEST_F(MySuite, Something) { LaunchDaemon(); ... m_gateway, m_comServer, Logs() ... }

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ConfigData.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"

class DaemonBlackBoxTest : public ::testing::Test {
protected:
    // The gateway stand-in keeps its waiting connections alive, so that the
    // daemon's 30-second silence rule never ends a session mid-test. The
    // verification reply sends the daemon to it with one session allowed
    // (a suite may set another reply before it launches the daemon).
    void SetUpWorld(const std::string& uniqueId, const std::string& serverName, const std::string& serverId,
                    const std::string& serverPassword, const std::function<void(ConfigData&)>& adjustConfig = {}) {
        m_serverId = serverId;
        m_comServer = StartType1ComServer();
        ASSERT_GT(m_comServer->Port(), 0);
        std::filesystem::create_directories(m_conf);
        std::filesystem::create_directories(m_logs);
        ASSERT_TRUE(WriteType1Config(m_conf, uniqueId, serverName, m_comServer->CaFile(), adjustConfig));
        m_gateway = std::make_unique<GatewayStandIn>(
            std::vector<std::string>{"--viewer-port", "0", "--wait-interval", "5"});
        ASSERT_GT(m_gateway->ViewerPort(), 0);
        m_comServer->SetReply("verifyserver.php", Type1VerifyReply(serverId, m_gateway->Port(), serverPassword));
    }

    // Starts vlmdaemon in normal mode (through `wrapper` when given: a
    // program that runs it after setting something up) and, unless told
    // not to, waits until it has announced itself at the gateway.
    void LaunchDaemon(const std::vector<std::string>& wrapper = {}, bool waitForGateway = true,
                      const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
        std::vector<std::string> args{"--confdir", m_conf.string(), "--logpath", m_logs.string(), "--loglevel",
                                      "debug"};
        std::string program = VLM_BIN_DIR "/vlmdaemon";
        if (!wrapper.empty()) {
            std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
            all.push_back(program);
            all.insert(all.end(), args.begin(), args.end());
            program = wrapper.front();
            args = std::move(all);
        }
        m_daemon = std::make_unique<DaemonProcess>(program, args, m_dir.Path(), extraEnv);
        ASSERT_TRUE(m_daemon->Started());
        if (!waitForGateway) return;
        ASSERT_FALSE(m_gateway->WaitForEvent("LINE 1 SOPEN " + m_serverId, std::chrono::seconds(30)).empty())
            << m_daemon->Output();
    }

    void TearDown() override {
        if (!m_daemon) return;
        m_daemon->CloseInput();
        EXPECT_TRUE(m_daemon->Wait(DaemonProcess::kStopBound));
        if (m_expectCleanExit) {
            EXPECT_EQ(m_daemon->ExitCode(), 0);
        }
        const std::string output = m_daemon->Output();
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("runtime error:")));
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("Sanitizer")));
    }

    std::string Logs() const { return ReadFolderText(m_logs); }

    StubTools m_tools;
    TempDir m_dir;
    std::filesystem::path m_conf = m_dir.Path() / "conf";
    std::filesystem::path m_logs = m_dir.Path() / "logs";
    std::unique_ptr<ComServerStandIn> m_comServer;
    std::unique_ptr<GatewayStandIn> m_gateway;
    std::unique_ptr<DaemonProcess> m_daemon;
    // False where a test leaves the daemon in a state whose exit code says
    // nothing (hostile input).
    bool m_expectCleanExit = true;

private:
    std::string m_serverId;
};
