// The helper's end of the helper channel against a stand-in daemon end.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "helper/DaemonCom.h"
#include "tests/support/HelperChannelStandIn.h"

TEST(HelperDaemonCom, AsksForTheCountAndTakesAShortAnswerAsNone)
{
    HelperChannelStandIn daemon(2);
    DaemonCom com;
    ASSERT_TRUE(com.Init());
    EXPECT_EQ(com.GetAmountOfActiveSessions(), 2);
    EXPECT_EQ(com.GetAmountOfActiveSessions(), 2);
    EXPECT_EQ(daemon.Requests(), 2);

    daemon.SetAnswer(HelperChannelStandIn::Answer::Short);
    EXPECT_EQ(com.GetAmountOfActiveSessions(), -1);

    // After a lost link, Init connects again; the stand-in may still be
    // ending the old connection (its end word can cost one more round, as
    // the update check's reconnect allows for).
    daemon.SetAnswer(HelperChannelStandIn::Answer::Count);
    int count = -1;
    for (int attempt = 0; attempt < 5 && count < 0; ++attempt) {
        ASSERT_TRUE(com.Init());
        count = com.GetAmountOfActiveSessions();
    }
    EXPECT_EQ(count, 2);
}

TEST(HelperDaemonCom, InterruptReleasesAQueryTheDaemonNeverAnswers)
{
    HelperChannelStandIn daemon;
    daemon.SetAnswer(HelperChannelStandIn::Answer::None);
    DaemonCom com;
    ASSERT_TRUE(com.Init());
    std::thread stopper([&] {
        daemon.WaitForRequests(1, 30);
        com.Interrupt();
    });
    EXPECT_EQ(com.GetAmountOfActiveSessions(), -1);
    stopper.join();
}

TEST(HelperDaemonCom, InterruptAlwaysReleasesAConnectWithoutDaemon)
{
    // Interrupt racing a Connect that is just starting must still end it.
    // The interrupt's passing reader can let that Connect open the write
    // end, and the end-of-channel word then meets no reader: ignored, as
    // vlmhelper's main ignores SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    DaemonCom com;
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> returned{false};
        std::thread connecting([&] {
            EXPECT_FALSE(com.Init());
            returned = true;
        });
        com.Interrupt();
        connecting.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(com.GetAmountOfActiveSessions(), -1);
        com.Resume();
    }
    // Resumed, it connects again.
    HelperChannelStandIn daemon(1);
    ASSERT_TRUE(com.Init());
    EXPECT_EQ(com.GetAmountOfActiveSessions(), 1);
}
