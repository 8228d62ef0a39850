// vlmagent under Xorg with the dummy driver and two lit outputs (of sixteen).

#include <gtest/gtest.h>

#include "tests/agent/AgentBlackBox.h"
#include "tests/agent/ViewerPicture.h"
#include "tests/agent/XProbe.h"

using namespace agent_bb;

namespace {

std::string Text(const GeneralMessage& m) { return std::string(m.data.begin(), m.data.end()); }

// The second output to the left of the first, so that reading order and
// record order differ.
void PutTheSecondOutputLeft(XServer& server)
{
    ASSERT_TRUE(server.Xrandr({"--output", "DUMMY0", "--pos", "1280x0", "--output", "DUMMY1", "--pos", "0x0"}));
}

class AgentMonitorsTest : public ConnectedAgent {
protected:
    // The agent starts after arrange has run on the server.
    void Start(const std::function<void(XServer&)>& arrange = {})
    {
        std::string why;
        auto server = XServer::StartDummyXorg(&why);
        if (!server) GTEST_SKIP() << why;
        if (arrange) arrange(*server);
        StartOn(std::move(server));
    }
};

ParsedFrameHeader Header(const std::vector<uint8_t>& frame)
{
    ParsedFrameHeader h;
    std::string error;
    ViewerPicture::ParseHeader(frame, h, error);
    return h;
}

// The monitor elements of a list, in order.
std::vector<std::string> Monitors(const std::string& list)
{
    std::vector<std::string> monitors;
    for (size_t at = list.find("<monitor>"); at != std::string::npos; at = list.find("<monitor>", at + 1)) {
        monitors.push_back(list.substr(at, list.find("</monitor>", at) - at));
    }
    return monitors;
}

// Every output off, the screen made small so that its frames are.
constexpr unsigned kDarkWidth = 640;
constexpr unsigned kDarkHeight = 480;
void TurnEveryOutputOff(XServer& server)
{
    ASSERT_TRUE(server.Xrandr({"--output", "DUMMY0", "--off", "--output", "DUMMY1", "--off", "--fb",
                               std::to_string(kDarkWidth) + "x" + std::to_string(kDarkHeight)}));
}

// RGB24: lossless, so that every pixel can be compared.
constexpr uint8_t kLossless = 16;
std::vector<uint8_t> LosslessRequest() { return ImageRequestBytes(kDarkWidth, kDarkHeight, kLossless); }

}  // namespace

// No connected, lit output (a monitor switched off, a closed lid): the
// agent serves the root window as one monitor rather than ending, and
// serves the outputs again once one is lit.
class AgentDarkScreenTest : public AgentMonitorsTest {
protected:
    // A whole frame of the root window, then frames until the picture is
    // the screen, pixel by pixel.
    void ExpectTheRootWindow()
    {
        XProbe probe(m_server->Display());
        ASSERT_TRUE(probe.Ok());
        probe.PaintPattern(kDarkWidth, kDarkHeight);
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, LosslessRequest()));
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ResumeRemoteDesktop));
        auto whole = m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) {
            return Header(f).whole == 1 && Header(f).width == kDarkWidth && Header(f).format == kLossless;
        });
        ASSERT_TRUE(whole) << m_agent->AllLogs();
        EXPECT_EQ(Header(*whole).height, kDarkHeight);
        ViewerPicture picture;
        ASSERT_TRUE(picture.Apply(*whole, kLossless)) << picture.Error();
        EXPECT_TRUE(WaitFor([&] {
            while (auto frame = m_daemon->WaitFrame(0ms)) {
                if (!picture.Apply(*frame, kLossless)) return true;
            }
            return picture.Differences(probe.Pixels(0, 0, kDarkWidth, kDarkHeight)) == 0;
        })) << picture.Error();
        EXPECT_EQ(picture.Differences(probe.Pixels(0, 0, kDarkWidth, kDarkHeight)), 0u);
    }
    // An output lit again: whole frames of that monitor.
    void ExpectTheOutputBack()
    {
        const size_t started = m_agent->CountLog("Started with 1 monitor records");
        ASSERT_TRUE(m_server->Xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--pos", "0x0"}));
        ASSERT_TRUE(WaitFor([&] { return m_agent->CountLog("Started with 1 monitor records") > started; }))
            << m_agent->AllLogs();
        auto frame = m_daemon->WaitFrameWhere(
            [](const std::vector<uint8_t>& f) { return Header(f).whole == 1 && Header(f).width == 1280; });
        ASSERT_TRUE(frame) << m_agent->AllLogs();
        EXPECT_EQ(Header(*frame).height, 1024u);
        EXPECT_EQ(m_agent->AllLogs().find("Stopped main agent thread."), std::string::npos);
    }
};

TEST_F(AgentDarkScreenTest, EveryOutputTurnedOffWhileStreaming)
{
    Start();
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("Started with 2 monitor records")) << m_agent->AllLogs();
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ResumeRemoteDesktop));
    ASSERT_TRUE(m_daemon->WaitFrame());
    TurnEveryOutputOff(*m_server);
    ASSERT_TRUE(m_agent->WaitLog("No connected, lit monitor; serving the whole screen of 640x480 as one monitor."))
        << m_agent->AllLogs();
    ExpectTheRootWindow();
    EXPECT_NE(m_agent->Calls().find("xset dpms force on"), std::string::npos) << m_agent->Calls();
    ExpectTheOutputBack();
}

TEST_F(AgentDarkScreenTest, AStartWithNoLitOutput)
{
    Start(TurnEveryOutputOff);
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("Started with 1 monitor records")) << m_agent->AllLogs();
    EXPECT_TRUE(m_agent->WaitLog("Trying to awake monitor..."));
    // The root window stands in as the primary monitor for the pointer too.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::Control, MoveRecord(1, 32768, 32768)));
    EXPECT_TRUE(WaitFor([&] {
        return m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out.find("x:319 y:239 ") == 0;
    }));
    ExpectTheRootWindow();
    ExpectTheOutputBack();
    EXPECT_EQ(m_agent->CountLog("No connected, lit monitor"), 1u);
    EXPECT_EQ(m_agent->CountLog("Trying to awake monitor..."), 1u);
}

TEST_F(AgentMonitorsTest, ListsTheConnectedOutputsInReadingOrderAndSwitches)
{
    Start(PutTheSecondOutputLeft);
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("Started with 2 monitor records"));

    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::RequestMonitorInfo));
    auto list = m_daemon->WaitMessage(GeneralMessageType::MonitorInfo);
    ASSERT_TRUE(list);
    const auto monitors = Monitors(Text(*list));
    ASSERT_EQ(monitors.size(), 2u) << Text(*list);
    EXPECT_EQ(Tag(monitors[0], "id"), "0");
    EXPECT_EQ(Tag(monitors[0], "name"), "DUMMY1");
    EXPECT_EQ(Tag(monitors[0], "offsetx"), "0");
    EXPECT_EQ(Tag(monitors[0], "width"), "1280");
    EXPECT_EQ(Tag(monitors[0], "primary"), "false");
    EXPECT_EQ(Tag(monitors[1], "id"), "1");
    EXPECT_EQ(Tag(monitors[1], "name"), "DUMMY0");
    EXPECT_EQ(Tag(monitors[1], "offsetx"), "1280");
    EXPECT_EQ(Tag(monitors[1], "primary"), "true");
    EXPECT_NE(monitors[1].find("<resolution><width>1920</width><height>1080</height></resolution>"),
              std::string::npos);
    // The device texts are the record indexes: CRTC order, not reading order.
    EXPECT_NE(Tag(monitors[0], "device"), Tag(monitors[1], "device"));
    EXPECT_EQ(Text(*list).find("DUMMY2"), std::string::npos);

    // The list switched the capture to the primary one; now choose the other.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ResumeRemoteDesktop));
    auto first = m_daemon->WaitFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(Header(*first).width, 1920u);
    const std::string device = Tag(monitors[0], "device");
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::SwitchMonitor, std::vector<uint8_t>(device.begin(), device.end())));
    EXPECT_TRUE(m_agent->WaitLog("Switching to monitor device " + device));
    // A whole frame of the old monitor may still be on its way when the
    // switch is logged; the next whole frame of the chosen one must follow.
    auto switched = m_daemon->WaitFrameWhere(
        [](const std::vector<uint8_t>& f) { return Header(f).whole == 1 && Header(f).width == 1280; });
    ASSERT_TRUE(switched);
    EXPECT_EQ(Header(*switched).height, 1024u);
}

TEST_F(AgentMonitorsTest, WithoutAPrimaryOutputInputUsesTheFirstMonitorInReadingOrder)
{
    Start([](XServer& server) {
        PutTheSecondOutputLeft(server);
        ASSERT_TRUE(server.Xrandr({"--noprimary"}));
    });
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("No primary monitor found; using monitor DUMMY1 at 0,0 instead."));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::Control, MoveRecord(1, 32768, 32768)));
    EXPECT_TRUE(WaitFor([&] {
        return m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out.find("x:639 y:511 ") == 0;
    })) << m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out;
    EXPECT_EQ(m_agent->AllLogs().find("Stopped main agent thread."), std::string::npos);
}

TEST_F(AgentMonitorsTest, PointerEdgesLandOnTheFirstAndLastPixelOfTheMonitor)
{
    // The primary output (1920x1080) lies right of the other one, from x 1280.
    Start(PutTheSecondOutputLeft);
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("Started with 2 monitor records"));
    const auto location = [&] { return m_server->Run("/usr/bin/xdotool", {"getmouselocation"}).out; };
    struct Case {
        uint16_t x, y;
        bool desk;
        const char* expected;
    };
    uint32_t sequence = 1;
    for (const Case& c : {Case{65535, 65535, false, "x:3199 y:1079 "}, Case{0, 0, false, "x:1280 y:0 "},
                          Case{0, 0, true, "x:0 y:0 "}, Case{65535, 65535, true, "x:3199 y:1079 "},
                          Case{65535, 0, false, "x:3199 y:0 "}}) {
        ControlCommand move;
        move.sequence = sequence++;
        move.type = static_cast<uint8_t>(ControlCommandType::Mouse);
        move.flags = c.desk ? 0x4001 : 0x0001;
        move.value = uint32_t{c.y} << 16 | c.x;
        move.checksum = move.ComputeChecksum();
        const auto bytes = move.Serialize();
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::Control, std::vector<uint8_t>(bytes.begin(), bytes.end())));
        EXPECT_TRUE(WaitFor([&] { return location().find(c.expected) == 0; }))
            << c.x << "," << c.y << (c.desk ? " desk: " : ": ") << location();
    }
}

// A desktop sets its layout at login, before the agent starts. The server
// then answers the agent's event selection with the current state; taken as
// a change, that re-initialised the capture and sent a whole frame after
// every frame of a still screen.
TEST_F(AgentMonitorsTest, AScreenArrangedBeforeTheAgentStartsIsReadOnce)
{
    Start(PutTheSecondOutputLeft);
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("Started with 2 monitor records"));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ResumeRemoteDesktop));
    const auto first = m_daemon->WaitFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(Header(*first).whole, 1u);
    // The first read of the screen may itself report the arranged outputs
    // as changed once; after the first frame nothing changes any more.
    const size_t reinitialised = m_agent->CountLog("Re-initializing capturer and control.");
    EXPECT_FALSE(m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) { return Header(f).whole == 1; }, 2s))
        << "a still screen got a second whole frame";
    EXPECT_EQ(m_agent->CountLog("Re-initializing capturer and control."), reinitialised) << m_agent->AllLogs();
}

TEST_F(AgentMonitorsTest, AHotPlugWithoutAResizeIsSeen)
{
    Start();
    if (IsSkipped()) return;
    ASSERT_TRUE(m_agent->WaitLog("Started with 2 monitor records"));
    const size_t before = m_agent->CountLog("Re-initializing capturer and control.");
    // The screen keeps its size; only an output goes.
    ASSERT_TRUE(m_server->Xrandr({"--fb", "3200x1080", "--output", "DUMMY1", "--off"}));
    ASSERT_TRUE(m_agent->WaitLog("Started with 1 monitor records"));
    EXPECT_GT(m_agent->CountLog("Re-initializing capturer and control."), before);
    ASSERT_TRUE(m_server->Xrandr({"--fb", "3200x1080", "--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"}));
    EXPECT_TRUE(WaitFor([&] { return m_agent->CountLog("Started with 2 monitor records") >= 2; }));
}
