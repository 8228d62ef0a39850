// vlmagent connected to the daemon-side double under Xvfb: the monitor list,
// re-initialisation after a resize, reconnection, malformed messages.

#include <gtest/gtest.h>

#include "common/LittleEndian.h"
#include "tests/agent/AgentBlackBox.h"

using namespace agent_bb;

namespace {

std::string Text(const GeneralMessage& m) { return std::string(m.data.begin(), m.data.end()); }

class AgentSessionTest : public ConnectedAgent {};

}  // namespace

TEST_F(AgentSessionTest, MonitorListOfOneXvfbScreen)
{
    StartXvfb(800, 600);
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::RequestMonitorInfo));
    auto list = m_daemon->WaitMessage(GeneralMessageType::MonitorInfo);
    ASSERT_TRUE(list);
    EXPECT_EQ(Text(*list),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<monitors><monitor><id>0</id><name>screen</name>"
              "<device>0</device><width>800</width><height>600</height><offsetx>0</offsetx><offsety>0</offsety>"
              "<primary>true</primary><resolutions><resolution><width>800</width><height>600</height></resolution>"
              "</resolutions></monitor></monitors>");
    EXPECT_TRUE(m_agent->WaitLog("Monitor 1: { name: screen; res: 800x600; primary: true }"));
}

TEST_F(AgentSessionTest, ResizeReinitialisesTheCaptureAndKeepsTheChannels)
{
    StartXvfb(800, 600);
    ASSERT_TRUE(m_agent->WaitLog("Started with 1 monitor records; selected monitor: 0."));
    ASSERT_TRUE(m_server->Xrandr({"--newmode", "640x480", "25", "640", "656", "752", "800", "480", "490", "492", "525"}));
    ASSERT_TRUE(m_server->Xrandr({"--addmode", "screen", "640x480"}));
    ASSERT_TRUE(m_server->Xrandr({"--output", "screen", "--mode", "640x480"}));
    ASSERT_TRUE(m_agent->WaitLog("X display configure notify captured.")) << m_agent->AllLogs();
    ASSERT_TRUE(m_agent->WaitLog("Re-initializing capturer and control."));
    // Each of the three changes may re-initialise; wait for the last one.
    std::string text;
    ASSERT_TRUE(WaitFor([&] {
        if (!m_daemon->Send(GeneralMessageType::RequestMonitorInfo)) return false;
        auto list = m_daemon->WaitMessage(GeneralMessageType::MonitorInfo);
        text = list ? Text(*list) : "";
        return Tag(text, "width") == "640";
    })) << text << m_agent->AllLogs();
    EXPECT_EQ(Tag(text, "height"), "480");
    EXPECT_NE(text.find("<resolutions><resolution><width>800</width><height>600</height></resolution>"
                        "<resolution><width>640</width><height>480</height></resolution></resolutions>"),
              std::string::npos)
        << text;
    EXPECT_EQ(m_agent->CountLog("Connected to IPC channels"), 1u);
    EXPECT_EQ(m_agent->CountLog("Starting Control Packet Thread"), 1u);
}

TEST_F(AgentSessionTest, ReconnectsAfterTheDaemonLeaves)
{
    StartXvfb(320, 240);
    m_daemon.reset();  // announces the end on both channels
    ASSERT_TRUE(m_agent->WaitLog("Disconnecting IPC channels.")) << m_agent->AllLogs();
    AgentDaemonSide second(m_agent->Pid());
    ASSERT_TRUE(second.Connect()) << m_agent->AllLogs();
    ASSERT_TRUE(second.Send(GeneralMessageType::RequestMonitorInfo));
    EXPECT_TRUE(second.WaitMessage(GeneralMessageType::MonitorInfo));
    EXPECT_EQ(m_agent->CountLog("Connected to IPC channels"), 2u);
    EXPECT_EQ(m_agent->Terminate(), 0);
}

TEST_F(AgentSessionTest, MalformedMessagesAreRefusedAndTheAgentGoesOn)
{
    StartXvfb(320, 240);
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {{0x04, 0x00}, "without a type ignored"},
        {{4, 0, 0, 0, 1, 2, 3}, "Image format message of 3 bytes refused"},
        {{5, 0, 0, 0, 1, 2}, "Image quality message of 2 bytes refused"},
        {{11, 0, 0, 0, 1, 0, 0}, "Packet size mismatch. Expected: 16 | Received: 3"},
        // A size word that would overflow 32 bits when the head is added.
        {{11, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
         "Packet size mismatch. Expected: 4294967311 | Received: 16"},
        {{11, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'}, "CRC mismatch."},
        {{1, 0, 0, 0, 1, 2, 3, 4, 5}, "Got 0 commands and 5 bytes leftover data."},
        {{12, 0, 0, 0}, "Unknown command from daemon service: 12"},
        {{9, 0, 0, 0}, "Unknown command from daemon service: 9"},
        {{6, 0, 0, 0, '7'}, "The requested device 7 not found"},
        {{2, 0, 0, 0, 0}, "General message 2 with 1 bytes of data refused (expected none)."},
        {{7, 0, 0, 0, 1, 2}, "General message 7 with 2 bytes of data refused (expected none)."},
        {{10, 0, 0, 0, 1, 2, 3}, "General message 10 with 3 bytes of data refused (expected none)."},
    };
    std::vector<uint8_t> longDevice = {6, 0, 0, 0};
    longDevice.resize(4 + 4096, '1');
    ASSERT_TRUE(m_daemon->SendRaw(longDevice));
    EXPECT_TRUE(m_agent->WaitLog("Monitor switch of 4096 bytes refused (at most 32)."));
    for (const auto& [message, log] : cases) {
        ASSERT_TRUE(m_daemon->SendRaw(message));
        EXPECT_TRUE(m_agent->WaitLog(log)) << log;
    }
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::RequestMonitorInfo));
    EXPECT_TRUE(m_daemon->WaitMessage(GeneralMessageType::MonitorInfo));
}
