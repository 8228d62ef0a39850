#include "daemon/LoginSessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/LoginctlFixture.h"

namespace {

using namespace std::chrono_literals;

const std::vector<LoginctlFixture::Session> kDesktop = {
    {"c2", "1000", "alice", "active", "x11"},
    {"5", "120", "gdm", "online", "x11"},       // the greeter qualifies by name
    {"7", "0", "root", "active", "x11"},        // system users do not
    {"8", "1001", "bob", "closing", "x11"},     // neither online nor active
    {"9", "1002", "carol", "active", "wayland"},
    {"10", "1003", "dave", "online", "tty"},
    {"x;id", "1004", "eve", "active", "x11"},   // never reaches a command line
};

size_t CountCalls(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.rfind(prefix, 0) == 0;
    }));
}

TEST(LoginSessionsTest, SessionIdsAreCheckedBeforeTheyReachACommand) {
    for (const char* good : {"c2", "5", "session_1-a"}) {
        EXPECT_TRUE(LoginSessions::IsValidSessionId(good)) << good;
    }
    for (const char* bad : {"", "x;id", "a b", "$(id)", "c2\n", "-", "../x"}) {
        EXPECT_EQ(LoginSessions::IsValidSessionId(bad), std::string(bad) == "-") << bad;
    }
}

TEST(LoginSessionsTest, ActiveSessionsAreTheQualifyingOnlineAndActiveOnes) {
    LoginctlFixture loginctl;
    loginctl.SetSessions(kDesktop);
    LogCapture log;
    LoginSessions sessions;
    const auto active = sessions.ListActiveSessions();
    ASSERT_TRUE(active.has_value());
    const LoginSessions::ActiveSessions expected = {
        {"10", {"1003", false}}, {"5", {"120", true}}, {"9", {"1002", false}}, {"c2", {"1000", true}}};
    EXPECT_EQ(*active, expected);
    EXPECT_TRUE(log.Contains("Ignoring a session id with unexpected characters from 'loginctl'."));
    const auto calls = loginctl.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "loginctl show-session -p State c2"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "loginctl show-session -p Type 5"), calls.end());
    EXPECT_EQ(CountCalls(calls, "loginctl show-session -p State 'x;id'"), 0u);
    EXPECT_EQ(CountCalls(calls, "loginctl show-session -p Type 8"), 0u) << "a closing session's type is not asked";
}

TEST(LoginSessionsTest, SessionRecordsCarryStateGraphicsAndAgent) {
    LoginctlFixture loginctl;
    loginctl.SetSessions(kDesktop);
    LoginSessions sessions;
    const auto records = sessions.ListSessionRecords([](const std::string& sid) { return sid == "c2" ? 4711 : 0; });
    ASSERT_TRUE(records.has_value());
    const std::vector<SessionInfo> expected = {
        {true, "alice", "c2", kGraphicsX11, 4711},
        {false, "gdm", "5", kGraphicsX11, 0},
        {true, "carol", "9", kGraphicsWayland, 0},
        {false, "dave", "10", kGraphicsNone, 0},
    };
    EXPECT_EQ(*records, expected);
}

TEST(LoginSessionsTest, AnEmptyTableIsAnAnswerAFailureIsNot) {
    LoginctlFixture loginctl;
    auto noAgents = [](const std::string&) { return 0; };
    // An empty table (loginctl ran and succeeded): every session has ended.
    {
        LoginSessions sessions;
        EXPECT_EQ(sessions.ListActiveSessions(), LoginSessions::ActiveSessions{});
        EXPECT_EQ(sessions.ListSessionRecords(noAgents), std::vector<SessionInfo>{});
    }
    // A failing loginctl: nothing known.
    loginctl.SetFailing();
    {
        LoginSessions sessions;
        LogCapture log;
        EXPECT_EQ(sessions.ListActiveSessions(), std::nullopt);
        EXPECT_EQ(sessions.ListSessionRecords(noAgents), std::nullopt);
        EXPECT_TRUE(log.Contains("No sessions found at all (probably error calling loginctl command."));
    }

    // A session that loginctl lists but cannot describe is skipped alone.
    loginctl.SetSessions({{"c2", "1000", "alice", "active", "x11"},
                          {"c3", "1001", "bob", "!", "x11"},
                          {"c4", "1002", "carol", "active", "!"}});
    LoginSessions sessions;
    LogCapture log;
    const auto active = sessions.ListActiveSessions();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->size(), 1u);
    EXPECT_EQ(active->count("c2"), 1u);
    EXPECT_TRUE(log.Contains("Error trying to retrieve session status (Session c3)"));
    EXPECT_TRUE(log.Contains("Error trying to retrieve session type (x11, wayland etc.) (Session c4)"));
}

// Answers are kept until the caller says the sessions may have changed; a
// failed answer is never kept.
TEST(LoginSessionsTest, AnswersAreKeptUntilForgotten) {
    LoginctlFixture loginctl;
    loginctl.SetSessions({{"c2", "1000", "alice", "active", "x11"}});
    LoginSessions sessions;
    auto noAgents = [](const std::string&) { return 0; };
    ASSERT_TRUE(sessions.ListSessionRecords(noAgents));
    ASSERT_TRUE(sessions.ListActiveSessions());
    EXPECT_EQ(CountCalls(loginctl.Calls(), "loginctl show-session"), 2u);
    EXPECT_EQ(CountCalls(loginctl.Calls(), "loginctl --no-legend"), 1u);

    loginctl.SetSessions({{"c2", "1000", "alice", "online", "x11"}});
    ASSERT_TRUE(sessions.ListSessionRecords(noAgents));
    EXPECT_TRUE(sessions.ListSessionRecords(noAgents)->front().active) << "kept until forgotten";
    EXPECT_EQ(CountCalls(loginctl.Calls(), "loginctl"), 3u);

    sessions.Forget();
    const auto records = sessions.ListSessionRecords(noAgents);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_FALSE(records->front().active);
    EXPECT_EQ(CountCalls(loginctl.Calls(), "loginctl --no-legend"), 2u);

    sessions.Forget();
    loginctl.SetFailing();
    EXPECT_FALSE(sessions.ListActiveSessions());
    EXPECT_FALSE(sessions.ListActiveSessions());
    EXPECT_EQ(CountCalls(loginctl.Calls(), "loginctl --no-legend"), 4u) << "a failure is asked again";
}

}  // namespace
