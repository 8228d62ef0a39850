// The still-screen sleep of the capture loop on a real Xvfb: what ends it,
// and that events Xlib already read off the socket are not slept over.

#include <X11/extensions/Xdamage.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/capture/CaptureWake.h"
#include "tests/agent/XProbe.h"
#include "tests/support/XServer.h"

namespace {

// Long enough that a wait that should end early never reaches it on a
// busy machine; a wrong result shows as Timeout, not as a hang.
constexpr int kLongMs = 20000;
constexpr int kShortMs = 20;

class CaptureWakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        m_server = XServer::StartXvfb(64, 48, &why);
        if (!m_server) GTEST_SKIP() << why;
        m_display = XOpenDisplay(m_server->Display().c_str());
        m_probe = std::make_unique<XProbe>(m_server->Display());
        ASSERT_TRUE(m_display != nullptr && m_probe->Ok());
        int eventBase = 0;
        int errorBase = 0;
        ASSERT_TRUE(XDamageQueryExtension(m_display, &eventBase, &errorBase));
        m_damage = XDamageCreate(m_display, DefaultRootWindow(m_display), XDamageReportRawRectangles);
        XSync(m_display, False);
        Drain();
    }
    // What the server sent so far, such as the damage of the screen
    // first drawn.
    void Drain()
    {
        XEvent event;
        while (XPending(m_display) > 0) XNextEvent(m_display, &event);
    }
    void TearDown() override
    {
        m_probe.reset();
        if (m_display) {
            if (m_damage) XDamageDestroy(m_display, m_damage);
            XCloseDisplay(m_display);
        }
    }

    std::unique_ptr<XServer> m_server;
    Display* m_display = nullptr;
    std::unique_ptr<XProbe> m_probe;
    Damage m_damage = 0;
    CaptureWake m_wake;
};

TEST_F(CaptureWakeTest, NothingHappeningTimesOutAndAWakeIsTakenOnce)
{
    EXPECT_EQ(m_wake.Wait(m_display, kShortMs), CaptureWake::Reason::Timeout);
    m_wake.Notify();
    m_wake.Notify();
    EXPECT_EQ(m_wake.Wait(m_display, kLongMs), CaptureWake::Reason::Woken);
    EXPECT_EQ(m_wake.Wait(m_display, kShortMs), CaptureWake::Reason::Timeout);
}

TEST_F(CaptureWakeTest, AnotherThreadsWakeEndsTheWait)
{
    CaptureWake::Reason reason = CaptureWake::Reason::Timeout;
    std::thread waiter([&] { reason = m_wake.Wait(m_display, kLongMs); });
    m_wake.Notify();
    waiter.join();
    EXPECT_EQ(reason, CaptureWake::Reason::Woken);
}

TEST_F(CaptureWakeTest, DrawingEndsTheWaitAlsoWhenXlibHasReadItsEvent)
{
    // On the socket: another client draws.
    m_probe->Fill(1, 1, 5, 5, 0xFF0000);
    EXPECT_EQ(m_wake.Wait(m_display, kLongMs), CaptureWake::Reason::Input);
    Drain();

    // Already in Xlib's queue (a round trip of another thread on the same
    // connection reads it off the socket): the socket stays quiet.
    m_probe->Fill(2, 2, 5, 5, 0x00FF00);
    XSync(m_display, False);
    EXPECT_TRUE(CaptureWake::HasInput(m_display));
    EXPECT_EQ(m_wake.Wait(m_display, kLongMs), CaptureWake::Reason::Input);
}

}  // namespace
