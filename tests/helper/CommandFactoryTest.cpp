// Orders into commands: the action table, the refusals, and the update
// order's URL and package-name checks.
#include <gtest/gtest.h>

#include "common/ICommand.h"
#include "helper/ApplyUpdateCommand.h"
#include "helper/CommandFactory.h"
#include "helper/StartBaseAgentCommand.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StubTools.h"

namespace {

std::string Order(const std::string& action, const std::string& extra = "<cmdid>7</cmdid>")
{
    return "<action>" + action + "</action>" + extra;
}

std::string Update(const std::string& url)
{
    return Order("APPLY_UPDATE", "<cmdid>42</cmdid><url>" + url + "</url>");
}

}  // namespace

TEST(HelperCommandFactory, ActionTable)
{
    CommandFactory factory;
    struct Case {
        const char* action;
        const char* text;
        const char* log;
    } cases[] = {
        {"STOP_BASE_AGENT", "StopBaseAgent Command", "Creating STOP_BASE_AGENT command"},
        {"START_BASE_AGENT", "StartBaseAgent Command", "Creating START_BASE_AGENT command"},
        {"RESTART_BASE_AGENT", "RestartBaseAgent Command", "Creating RESTART_BASE_AGENT"},
        {"REBOOT_SYSTEM", "RebootSystem Command", "Creating REBOOT_SYSTEM"},
        {"SHUTDOWN_SYSTEM", "ShutDownSystem Command", "Creating SHUTDOWN_SYSTEM"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto command = factory.CreateCommand(Order(c.action));
        ASSERT_TRUE(command) << c.action;
        EXPECT_EQ(command->ToString(), c.text);
        EXPECT_TRUE(log.Contains(c.log)) << c.action;
    }
}

TEST(HelperCommandFactory, RefusedOrders)
{
    CommandFactory factory;
    struct Case {
        std::string order;
        const char* log;
    } cases[] = {
        {"<cmdid>7</cmdid>", "Command doesn't contain action name"},
        {"<action>START_BASE_AGENT</action>", "Command doesn't contain cmdid"},
        {"<action>START_BASE_AGENT</action><cmdid></cmdid>", "Command doesn't contain cmdid"},
        {Order("apply_update"), "Unknown commandName: apply_update"},
        {Order("APPLY_UPDATE"), "ApplyUpdateCommand doesn't contain url"},
        // A line break in the action cannot forge a second log line.
        {Order("X\nFAKE"), "Unknown commandName: X FAKE"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(factory.CreateCommand(c.order)) << c.order;
        EXPECT_TRUE(log.Contains(c.log)) << c.order;
    }
}

TEST(HelperCommandFactory, UpdateUrlsAndPackageNames)
{
    CommandFactory factory;
    struct Case {
        std::string url;
        bool accepted;
    } cases[] = {
        {"https://updates.example/pool/vlm_0.00.49_amd64.deb", true},
        {"https://updates.example/agent.RPM", true},
        {"HTTPS://updates.example/agent.rpm", true},
        {"http://updates.example/agent.deb", false},
        {"file:///tmp/agent.deb", false},
        {"ftp://updates.example/agent.deb", false},
        {"https://updates.example/download?id=7", false},
        {"https://updates.example/agent.deb?x=1", false},
        {"https://updates.example/", false},
        {"https://updates.example/agent.tar", false},
        {"https://updates.example/agent.sh", false},
        {"https://updates.example/a;rm -rf x.deb", false},
        {"https://updates.example/$(reboot).deb", false},
        {"https://updates.example/`id`.deb", false},
        {"https://updates.example/a'b.deb", false},
        {"https://updates.example/a|b.deb", false},
        {"https://updates.ex$(id)ample/agent.deb", false},
        {"https://updates.example/" + std::string(125, 'a') + ".deb", false},
        {"https://updates.example/" + std::string(124, 'a') + ".deb", true},
        // Debian's pre-release versions.
        {"https://updates.example/vlm_1.0~rc1_amd64.deb", true},
    };
    for (const Case& c : cases) {
        auto command = factory.CreateCommand(Update(c.url));
        EXPECT_EQ(static_cast<bool>(command), c.accepted) << c.url;
        if (command) {
            EXPECT_EQ(command->ToString(),
                      "ApplyUpdateCommand cmdid: 42, updatePackageUrl: " + c.url +
                          ", updateWhileInSession: true, updateWhileInSessionMaximumWaitTime: 10800");
        }
    }
    EXPECT_EQ(CommandFactory::PackageFileNameOf("https://h/download?id=7"), "download?id=7");

    // The URL pattern admits '=' and '%'; the package name must refuse them
    // on its own, since the name becomes a file and a tool's argument.
    for (const std::string url : {"https://updates.example/a=b.deb", "https://updates.example/a%20b.deb",
                                  "https://updates.example/a#b.deb", "https://updates.example/a@b.rpm"}) {
        EXPECT_TRUE(CommandFactory::IsAcceptableUrl(url)) << url;
        EXPECT_FALSE(CommandFactory::IsAcceptablePackageName(CommandFactory::PackageFileNameOf(url))) << url;
        EXPECT_FALSE(factory.CreateCommand(Update(url))) << url;
    }
    EXPECT_TRUE(CommandFactory::IsAcceptablePackageName("vlm_1.0~rc1+b2_amd64.deb"));
    EXPECT_EQ(CommandFactory::PackageFileNameOf("agent.deb"), "tempfile");
}

TEST(HelperCommandFactory, UpdateOrderOptionalValues)
{
    CommandFactory factory;
    auto command = factory.CreateCommand(
        Order("APPLY_UPDATE", "<cmdid>1</cmdid><url>https://h/a.deb</url><update_while_in_session>0</"
                              "update_while_in_session><update_while_in_session_maximum_wait_time>60</"
                              "update_while_in_session_maximum_wait_time>"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->ToString(), "ApplyUpdateCommand cmdid: 1, updatePackageUrl: https://h/a.deb, "
                                   "updateWhileInSession: false, updateWhileInSessionMaximumWaitTime: 60");
    command = factory.CreateCommand(
        Order("APPLY_UPDATE", "<cmdid>1</cmdid><url>https://h/a.deb</url><update_while_in_session>maybe</"
                              "update_while_in_session><update_while_in_session_maximum_wait_time>x</"
                              "update_while_in_session_maximum_wait_time>"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->ToString(), "ApplyUpdateCommand cmdid: 1, updatePackageUrl: https://h/a.deb, "
                                   "updateWhileInSession: true, updateWhileInSessionMaximumWaitTime: 10800");
}

TEST(HelperCommandFactory, StartBaseAgentEnablesThenStartsAndJudgesByExitStatus)
{
    StubTools tools;
    EXPECT_TRUE(StartBaseAgentCommand().Execute());
    EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"systemctl enable vlm_ferrow_daemon.service",
                                                      "systemctl start vlm_ferrow_daemon.service"}));
    StubTools failing;
    failing.SetExitStatus("systemctl_enable", 1);
    EXPECT_FALSE(StartBaseAgentCommand().Execute());
    EXPECT_EQ(failing.Calls(), (std::vector<std::string>{"systemctl enable vlm_ferrow_daemon.service"}));
}

TEST(HelperCommandFactory, HelperServiceNames)
{
    EXPECT_EQ(ApplyUpdateCommand::HelperServiceName(InstallType::Ferrow), "vlm_ferrow_helper.service");
    EXPECT_EQ(ApplyUpdateCommand::HelperServiceName(InstallType::Corvel), "vlm_corvel_helper.service");
    EXPECT_EQ(ApplyUpdateCommand::HelperServiceName(InstallType::Qor), "vlm_qor_helper.service");
    EXPECT_EQ(ApplyUpdateCommand::HelperServiceName(InstallType::Velmora), "vlm_zet_helper.service");
    EXPECT_EQ(ApplyUpdateCommand::HelperServiceName(InstallType::None), "vlm_zet_helper.service");
}
