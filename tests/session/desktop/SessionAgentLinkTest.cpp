// A Session wired to an agent through its link: the agent here is a
// stand-in serving the channels named after this test process, which is a
// live process of the FIFOs' owner, as a real agent is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/GeneralMessage.h"
#include "session/ChunkQueue.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "tests/support/AgentChannelsStandIn.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ViewerFrames.h"

namespace {

using namespace std::chrono_literals;

class CollectingQueue : public ChunkQueue {
public:
    void Push(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + size);
        for (auto& packet : TakeViewerPackets(m_bytes)) {
            m_packets.push_back(std::move(packet));
        }
    }
    std::vector<ViewerPacket> Packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
    std::vector<ViewerPacket> m_packets;
};

constexpr std::chrono::milliseconds kWait = 10s;

std::optional<ViewerPacket> WaitPacket(CollectingQueue& queue, uint32_t type) {
    std::optional<ViewerPacket> found;
    WaitUntil([&] {
        for (const auto& p : queue.Packets()) {
            if (p.type == type) {
                found = p;
                return true;
            }
        }
        return false;
    }, kWait);
    return found;
}

TEST(SessionAgentLinkTest, TheSessionTalksToTheActiveSessionsAgentBothWays) {
    std::signal(SIGPIPE, SIG_IGN);  // as in vlmdaemon
    CollectingQueue queue;
    SessionsMap sessions;
    SessionInfo entry;
    entry.active = true;
    entry.user = "root";
    entry.sid = "c1";
    entry.graphics = kGraphicsX11;
    entry.agentPid = static_cast<int32_t>(getpid());
    sessions.Update({entry});

    AgentChannelsStandIn agent(entry.agentPid);
    Session session(queue, sessions, [] { return 1; });
    session.RequestMonitorList();  // before Init: no link, nothing sent
    ASSERT_TRUE(session.Init(0));
    session.StartDesktopLink();  // as on ClientReady
    sessions.Update({entry});  // the guardian's next pass reports the agent
    ASSERT_TRUE(agent.WaitConnected());
    // Once switched, the link's session is the current one in the list.
    ASSERT_TRUE(WaitUntil(
        [&] { return session.GetTsSessionInfoXml().find("<state>0</state>") != std::string::npos; }, kWait));

    const std::vector<uint8_t> quality{80, 0, 0, 0, 1, 0, 0, 0};
    session.SendToAgent(static_cast<uint32_t>(GeneralMessageType::ImageQuality), quality.data(), quality.size());
    session.RequestMonitorList();
    const auto asked = agent.WaitMessage();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->type, 7u) << "the established viewer's monitor list, asked by the first switch";
    const auto first = agent.WaitMessage();
    const auto second = agent.WaitMessage();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, 5u);
    EXPECT_EQ(first->data, quality);
    EXPECT_EQ(second->type, 7u);
    EXPECT_TRUE(second->data.empty());

    std::vector<uint8_t> frame(100, 0x5A);
    ASSERT_TRUE(agent.SendImage(frame));
    const auto image = WaitPacket(queue, 0x1);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->payload.size(), frame.size());
    EXPECT_EQ(ViewerGetLe32(image->payload.data()), 1u) << "the first relayed frame is number 1";
    EXPECT_EQ(ViewerGetLe32(image->payload.data() + 56),
              ViewerChecksum(std::span<const uint8_t>(image->payload.data(), 56)));

    ASSERT_TRUE(agent.SendCommand(GeneralMessage::Build(GeneralMessageType::MonitorInfo,
                                                        std::vector<uint8_t>{'l', 'i', 's', 't'})));
    const auto monitors = WaitPacket(queue, 0x53);
    ASSERT_TRUE(monitors);
    EXPECT_EQ(monitors->Text(), "list");

    session.SendSessionInfo();
    const auto changed = WaitPacket(queue, 0x5B);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->Text(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<sessionid>1</sessionid>");
}

// The switch that deadlocked: the image reader waits in the relay for the
// viewer's acknowledgement (the window is full and no ack comes), the
// viewer's reader keeps sending to the agent, and the map moves to another
// agent. The switch must end the relay's wait, the sends must return, and
// the session must close in time.
TEST(SessionAgentLinkTest, ASwitchWhileTheImageWindowIsFullAndTheViewerSendsEndsPromptly) {
    std::signal(SIGPIPE, SIG_IGN);
    CollectingQueue queue;
    SessionsMap sessions;
    SessionInfo first;
    first.active = true;
    first.user = "root";
    first.sid = "c1";
    first.graphics = kGraphicsX11;
    first.agentPid = static_cast<int32_t>(getpid());
    SessionInfo second = first;
    second.sid = "c2";
    // Another live process of this user names the second agent's channels.
    second.agentPid = static_cast<int32_t>(getppid());
    sessions.Update({first});

    AgentChannelsStandIn oldAgent(first.agentPid);
    AgentChannelsStandIn newAgent(second.agentPid);
    auto session = std::make_unique<Session>(queue, sessions, [] { return 1; });
    ASSERT_TRUE(session->Init(0));
    session->StartDesktopLink();
    ASSERT_TRUE(oldAgent.WaitConnected());
    // Three frames of 40000 bytes: the second fills the window, the third waits.
    // Frames that do not compress, so that each counts in full.
    std::mt19937 random(7);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame(40000);
        for (auto& b : frame) b = static_cast<uint8_t>(random());
        ASSERT_TRUE(oldAgent.SendImage(frame));
    }
    ASSERT_TRUE(WaitUntil([&] {
        size_t images = 0;
        for (const auto& p : queue.Packets()) images += p.type == 0x1 ? 1 : 0;
        return images == 2;
    }, kWait));

    std::atomic<bool> sending{true};
    auto viewer = std::async(std::launch::async, [&] {
        const std::vector<uint8_t> control{1, 0, 0, 0};
        while (sending.load()) {
            session->SendToAgent(static_cast<uint32_t>(GeneralMessageType::ImageQuality), control.data(),
                                 control.size());
            std::this_thread::sleep_for(1ms);
        }
    });
    sessions.Update({second});
    EXPECT_TRUE(newAgent.WaitConnected()) << "the switch did not end";
    sending.store(false);
    EXPECT_EQ(viewer.wait_for(10s), std::future_status::ready) << "a send to the agent hung";
    auto closing = std::async(std::launch::async, [&] { session.reset(); });
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready) << "the session did not close";
}

}  // namespace
