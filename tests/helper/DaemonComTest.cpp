// The helper's end of the helper channel against a stand-in daemon end.
#include <gtest/gtest.h>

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

    // After a lost link, Init connects again.
    daemon.SetAnswer(HelperChannelStandIn::Answer::Count);
    ASSERT_TRUE(com.Init());
    EXPECT_EQ(com.GetAmountOfActiveSessions(), 2);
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
