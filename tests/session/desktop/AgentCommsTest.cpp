#include "session/desktop/AgentComms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/GeneralMessage.h"
#include "common/PipeChannel.h"
#include "session/SessionsMap.h"
#include "tests/support/AgentChannelsStandIn.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

SessionInfo Entry(int agentPid, uint32_t graphics = kGraphicsX11, const std::string& sid = "c1") {
    SessionInfo info;
    info.active = true;
    info.user = "root";
    info.sid = sid;
    info.graphics = graphics;
    info.agentPid = agentPid;
    return info;
}

constexpr std::chrono::milliseconds kWait = 10s;

size_t CountLines(const LogCapture& log, const std::string& prefix) {
    const auto messages = log.Messages();
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.rfind(prefix, 0) == 0;
    }));
}

// Removes the FIFOs a link made for an agent that never served them.
void RemoveChannelFifos(int pid) {
    for (const char* prefix : {AgentComms::kCommandPrefix, AgentComms::kImagePrefix}) {
        for (const char* end : {"1", "2"}) {
            std::error_code ec;
            std::filesystem::remove(std::string(Ipc::kPipePathPrefix) + prefix + std::to_string(pid) + end, ec);
        }
    }
}

// A link whose agents are stand-ins: owned by this process's user and alive
// unless a test says otherwise. Everything the link hands over is recorded.
class AgentCommsTest : public ::testing::Test {
protected:
    // As in vlmdaemon: a write to a channel whose peer left fails, it does
    // not end the process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    AgentComms::AgentProbe Probe() {
        AgentComms::AgentProbe probe;
        probe.owner = [](int) { return std::optional<uid_t>(geteuid()); };
        probe.alive = [this](int pid) {
            std::lock_guard lock(m_mutex);
            return m_dead.count(pid) == 0;
        };
        // The stand-in agents live in this process.
        probe.holdsOpen = [](int, const std::vector<std::string>& paths) {
            return AgentComms::ProcessHoldsOpen("/proc", static_cast<int>(getpid()), paths);
        };
        return probe;
    }

    std::unique_ptr<AgentComms> MakeLink(AgentComms::Timing timing = FastTiming()) {
        auto link = MakeDisabledLink(timing);
        link->Enable();
        return link;
    }
    std::unique_ptr<AgentComms> MakeDisabledLink(AgentComms::Timing timing = FastTiming()) {
        return std::make_unique<AgentComms>(
            sessions,
            [this](uint8_t* frame, size_t size) {
                std::lock_guard lock(m_mutex);
                m_images.emplace_back(frame, frame + size);
            },
            [this](const GeneralMessage& message) {
                std::lock_guard lock(m_mutex);
                m_messages.push_back(message);
            },
            [this](PacketType type, const uint8_t* data, size_t size) {
                std::lock_guard lock(m_mutex);
                m_packets.emplace_back(type, std::string(reinterpret_cast<const char*>(data), size));
            },
            Probe(), timing);
    }

    static AgentComms::Timing FastTiming() {
        AgentComms::Timing timing;
        timing.connectDeadline = 3s;
        timing.firstRetryPause = 20ms;
        timing.maxRetryPause = 200ms;
        timing.relinkFirstPause = 20ms;
        timing.relinkMaxPause = 200ms;
        return timing;
    }

    void MarkDead(int pid) {
        std::lock_guard lock(m_mutex);
        m_dead.insert(pid);
    }
    std::vector<Bytes> Images() {
        std::lock_guard lock(m_mutex);
        return m_images;
    }
    std::vector<GeneralMessage> Messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    void ClearMessages() {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }
    // The texts of the monitor lists (message 8) received so far.
    std::vector<std::string> MonitorLists() {
        std::vector<std::string> lists;
        for (const auto& m : Messages()) {
            if (m.type == static_cast<uint32_t>(GeneralMessageType::MonitorInfo)) {
                lists.emplace_back(m.data.begin(), m.data.end());
            }
        }
        return lists;
    }
    void ClearPackets() {
        std::lock_guard lock(m_mutex);
        m_packets.clear();
    }
    void MarkAlive(int pid) {
        std::lock_guard lock(m_mutex);
        m_dead.erase(pid);
    }
    std::vector<std::pair<PacketType, std::string>> Packets() {
        std::lock_guard lock(m_mutex);
        return m_packets;
    }

    // Destroys the link on another thread; false when that does not end in time.
    static bool DestroyWithin(std::unique_ptr<AgentComms> link, std::chrono::seconds limit) {
        auto done = std::async(std::launch::async, [l = std::move(link)]() mutable { l.reset(); });
        return done.wait_for(limit) == std::future_status::ready;
    }

    SessionsMap sessions;

private:
    std::mutex m_mutex;
    std::set<int> m_dead;
    std::vector<Bytes> m_images;
    std::vector<GeneralMessage> m_messages;
    std::vector<std::pair<PacketType, std::string>> m_packets;
};

TEST_F(AgentCommsTest, ConnectsOnceTheMapReportsTheAgentAndIgnoresTheSamePidAgain) {
    LogCapture log;
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(0));
    auto link = MakeLink();
    EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{1, {1}})) << "nothing to send to before a switch";
    EXPECT_EQ(link->GetActiveVid(), -1);

    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == agent.Pid(); }, kWait));
    EXPECT_EQ(link->GetActiveVid(), 1);

    sessions.Update({Entry(agent.Pid())});
    sessions.Update({Entry(agent.Pid())});
    // The first switch asks only for the monitor list the viewer of an
    // established connection wants; the next message is ours.
    const auto request = agent.WaitMessage();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 7u);
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    ASSERT_TRUE(link->SendGeneralMessage(GeneralMessage{5, data}));
    const auto first = agent.WaitMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 5u);
    EXPECT_EQ(first->data, data);
    EXPECT_EQ(CountLines(log, "APID: "), 1u);
    EXPECT_EQ(CountLines(log, "Agent switch to PID: "), 1u);
    EXPECT_TRUE(log.Contains("Agent IPC connected."));
}

TEST_F(AgentCommsTest, AMonitorRequestMadeBeforeTheFirstAgentIsSentOnceItIsReached) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(11));
    auto link = MakeLink();
    EXPECT_FALSE(link->RequestMonitorInfo());
    EXPECT_FALSE(link->RequestMonitorInfo());
    sessions.Update({Entry(agent.Pid())});
    const auto request = agent.WaitMessage();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 7u);
    ASSERT_TRUE(link->SendGeneralMessage(GeneralMessage{3, {}}));
    const auto next = agent.WaitMessage();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, 3u) << "the early requests are sent once, not once each";
}

// The viewer resumed while its session was listed but had no agent yet:
// the first agent reached is told to capture.
TEST_F(AgentCommsTest, AResumeKeptBeforeTheFirstAgentIsSentOnceItIsReached) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(12));
    auto link = MakeLink();
    link->KeepViewerSetting(GeneralMessage{static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop), {}});
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitConnected());
    std::vector<uint32_t> types;
    while (const auto m = agent.WaitMessage(300ms)) {
        types.push_back(m->type);
    }
    EXPECT_EQ(std::count(types.begin(), types.end(), static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop)),
              1)
        << "kept, so sent once";
}

TEST_F(AgentCommsTest, ALaterAgentGetsTheMonitorRequestThenResume) {
    AgentChannelsStandIn first(AgentChannelsStandIn::FakePid(1));
    AgentChannelsStandIn second(AgentChannelsStandIn::FakePid(2));
    auto link = MakeLink();
    sessions.Update({Entry(first.Pid())});
    ASSERT_TRUE(first.WaitConnected());

    sessions.Update({Entry(second.Pid(), kGraphicsX11, "c2")});
    ASSERT_TRUE(second.WaitConnected());
    const auto a = second.WaitMessage();
    const auto b = second.WaitMessage();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, static_cast<uint32_t>(GeneralMessageType::RequestMonitorInfo));
    EXPECT_EQ(b->type, static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop));
    EXPECT_TRUE(a->data.empty() && b->data.empty());
    EXPECT_TRUE(first.WaitDisconnected()) << "the old agent is told the daemon left";
    // The first switch's monitor request may not have gone out before the
    // switch; nothing of the second one's reaches the first agent.
    EXPECT_LE(first.Received().size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == second.Pid(); }, kWait));
    EXPECT_EQ(link->GetActiveVid(), 1) << "the new sid took the freed view id";
}

// An agent outside an X11 session is none the daemon started: the link
// never connects to it (it would get the technician's input), and the
// viewer is told there is no X11 desktop.
TEST_F(AgentCommsTest, AnAgentOutsideX11IsNeverLinkedAndTheViewerIsTold) {
    const struct {
        uint32_t graphics;
        const char* status;
    } cases[] = {{kGraphicsWayland, "<WAYLAND_DETECTED/>"}, {kGraphicsNone, "<X11_NOT_DETECTED/>"}};
    int index = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(index++));
        auto link = MakeLink();
        sessions.Update({Entry(agent.Pid(), c.graphics)});
        // As a viewer that logs in names the agent it found.
        link->AgentChangeNotify(agent.Pid());
        ASSERT_TRUE(WaitUntil([&] { return !Packets().empty(); }, kWait));
        const auto packets = Packets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].first, 94u);
        EXPECT_EQ(packets[0].second, c.status);
        EXPECT_EQ(packets[0].second.size(), 19u);
        EXPECT_FALSE(agent.WaitConnected(300ms));
        EXPECT_EQ(link->GetActiveVid(), -1);
        EXPECT_EQ(link->GetConnectedPid(), -1);
        EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{5, {1, 2}})) << "no input reaches it";
        link.reset();
        EXPECT_TRUE(agent.Received().empty());
        sessions.Update({});
        ClearPackets();
    }
}

// The pid the map names may belong to another process by the time the link
// connects: a start time that differs keeps the link from it.
TEST_F(AgentCommsTest, AProcessThatTookTheAgentsPidIsNotLinked) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(17));
    AgentComms::AgentProbe probe = Probe();
    probe.startTime = [](int) { return std::optional<uint64_t>(777); };
    auto link = std::make_unique<AgentComms>(
        sessions, [](uint8_t*, size_t) {}, [](const GeneralMessage&) {},
        [](PacketType, const uint8_t*, size_t) {}, probe, FastTiming());
    link->Enable();
    SessionInfo entry = Entry(agent.Pid());
    entry.agentStart = 776;
    sessions.Update({entry});
    EXPECT_FALSE(agent.WaitConnected(500ms));
    entry.agentStart = 777;
    sessions.Update({entry});
    EXPECT_TRUE(agent.WaitConnected()) << "the agent with that start time is linked";
}

TEST_F(AgentCommsTest, AHeaderWithoutDataIsRefusedAndReadingGoesOn) {
    LogCapture log;
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(5));
    auto link = MakeLink();
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitConnected());

    Bytes frame(61);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_TRUE(agent.SendImage(Bytes(60, 0xAB)));
    ASSERT_TRUE(agent.SendImage(Bytes(1, 0xCD)));
    ASSERT_TRUE(agent.SendImage(frame));
    ASSERT_TRUE(WaitUntil([&] { return !Images().empty(); }, kWait));
    EXPECT_EQ(Images(), std::vector<Bytes>{frame}) << "only the 61-byte frame passes, byte for byte";
    EXPECT_EQ(CountLines(log, "Corrupted image data received from IPC."), 2u);
    EXPECT_FALSE(log.Contains("Image reader thread ends."));
}

TEST_F(AgentCommsTest, CommandMessagesShorterThanTheTypeWordAreSkipped) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(6));
    auto link = MakeLink();
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitConnected());

    ASSERT_TRUE(agent.SendCommand({0x08, 0x00}));
    ASSERT_TRUE(agent.SendCommand({0x08, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(agent.SendCommand({0x0A, 0x00, 0x00, 0x00, 'h', 'i'}));
    ASSERT_TRUE(WaitUntil([&] { return Messages().size() >= 2; }, kWait));
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 8u);
    EXPECT_TRUE(messages[0].data.empty());
    EXPECT_EQ(messages[1].type, 10u);
    EXPECT_EQ(messages[1].data, (Bytes{'h', 'i'}));
}

TEST_F(AgentCommsTest, AnAgentThatLeavesEndsBothReadersAndANewPidReconnects) {
    LogCapture log;
    auto link = MakeLink();
    {
        AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(7));
        sessions.Update({Entry(agent.Pid())});
        ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == agent.Pid(); }, kWait));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return log.Contains("Image reader thread ends.") && log.Contains("GM reader thread ends.");
    }, kWait));
    AgentChannelsStandIn next(AgentChannelsStandIn::FakePid(8));
    sessions.Update({Entry(next.Pid())});
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == next.Pid(); }, kWait));
    ASSERT_TRUE(link->RequestMonitorInfo());
    const auto request = next.WaitMessage();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 7u);
}

TEST_F(AgentCommsTest, DestroyingALinkThatNeverConnectedEndsPromptly) {
    auto link = MakeLink();
    EXPECT_TRUE(DestroyWithin(std::move(link), 10s));
}

TEST_F(AgentCommsTest, DestroyingWhileTheAgentNeverOpensItsChannelsEndsPromptly) {
    LogCapture log;
    const int pid = AgentChannelsStandIn::FakePid(9);
    AgentComms::Timing patient = FastTiming();
    patient.connectDeadline = std::chrono::hours(1);  // only the stop can end the wait
    auto link = MakeLink(patient);
    sessions.Update({Entry(pid)});
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Connecting to Agent-Daemon channel ferrowcommand_" +
                                                  std::to_string(pid) + "."); }, kWait));
    EXPECT_TRUE(DestroyWithin(std::move(link), 10s));
    RemoveChannelFifos(pid);
}

TEST_F(AgentCommsTest, ASwitchThatFailsIsRetriedWithGrowingPausesUntilTheAgentComes) {
    LogCapture log;
    const int pid = AgentChannelsStandIn::FakePid(10);
    MarkDead(pid);  // gone before its channels opened: every connect gives up at once
    const auto start = std::chrono::steady_clock::now();
    auto link = MakeLink();
    sessions.Update({Entry(pid)});
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "Agent switch to PID: ") >= 4; }, kWait));
    // Pauses of at least 20, 40 and 80 ms lie between the first and the
    // fourth attempt; a monitor that spins makes them in no time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

    AgentChannelsStandIn agent(pid);
    MarkAlive(pid);
    sessions.Update({Entry(pid)});  // the same pid: no new notification is needed
    EXPECT_TRUE(agent.WaitConnected());
    EXPECT_EQ(CountLines(log, "APID: "), 1u);
}

// The agent keeps the ends of a connection open for a while after the
// daemon's side left (its capture and control stop first). A link made in
// that time must get a connection of its own, not the old one's data and end.
TEST_F(AgentCommsTest, ALinkMadeRightAfterAnotherLeftGetsAFreshConnectionOfItsOwn) {
    LogCapture log;
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(12));
    agent.SetCloseDelay(150ms);
    agent.SetGreeting(true);
    sessions.Update({Entry(agent.Pid())});
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        ClearMessages();
        auto link = MakeLink();
        link->AgentChangeNotify(agent.Pid());
        ASSERT_TRUE(WaitUntil([&] {
            return !MonitorLists().empty() && link->GetConnectedPid() == agent.Pid();
        }, kWait));
        EXPECT_EQ(MonitorLists().front(), "conn-" + std::to_string(round));
        const Bytes data{static_cast<uint8_t>(round)};
        ASSERT_TRUE(link->SendGeneralMessage(GeneralMessage{5, data}));
        auto received = agent.WaitMessage();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->type, 7u) << "the new viewer's monitor request";
        received = agent.WaitMessage();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->data, data);
        EXPECT_EQ(CountLines(log, "Link to agent "), 0u) << "no link met the end of an old connection";
        link.reset();  // the next link comes at once
    }
}

TEST_F(AgentCommsTest, ALinkThatTheAgentEndsIsMadeAgainWithTheMonitorRequestAndResume) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(13));
    agent.SetGreeting(true);
    auto link = MakeLink();
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(WaitUntil([&] { return MonitorLists().size() == 1; }, kWait));
    // The request is sent by the link's writer, after the greeting may have
    // come: the first connection has it before it is dropped.
    ASSERT_TRUE(WaitUntil([&] { return !agent.Received().empty(); }, kWait));
    agent.DropConnection();
    ASSERT_TRUE(agent.WaitConnections(2));
    // However fast the agent serves again, the link ends on a connection
    // whose monitor list it got, after asking for it and resuming.
    ASSERT_TRUE(WaitUntil([&] {
        return MonitorLists().size() >= 2 && link->GetConnectedPid() == agent.Pid();
    }, kWait));
    EXPECT_NE(MonitorLists().back(), "conn-1");
    std::vector<uint32_t> types;
    while (const auto m = agent.WaitMessage(300ms)) {
        types.push_back(m->type);
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7u) << "the first connection's request";
    EXPECT_EQ(types[types.size() - 2], static_cast<uint32_t>(GeneralMessageType::RequestMonitorInfo));
    EXPECT_EQ(types.back(), static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop));
    ASSERT_TRUE(WaitUntil([&] { return link->GetActiveVid() == 1; }, kWait));
}

// A stopped agent reads nothing: the writer's send gives up at its deadline,
// and the link is made again once the agent reads.
TEST_F(AgentCommsTest, AnAgentThatStopsReadingFailsTheSendAtItsDeadlineAndIsLinkedAgainLater) {
    LogCapture log;
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(14));
    AgentComms::Timing timing = FastTiming();
    timing.sendDeadline = 300ms;
    auto link = MakeLink(timing);
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == agent.Pid(); }, kWait));
    agent.SetPaused(true);
    const Bytes big(4 << 20, 0x77);  // more than the FIFO holds
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i) {
            link->SendGeneralMessage(GeneralMessage{1, big});
        }
    });
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready) << "a send waited without limit";
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "Message ") > 0; }, kWait)) << "nothing was left undelivered";
    agent.SetPaused(false);
    ASSERT_TRUE(agent.WaitConnections(2));
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == agent.Pid(); }, kWait));
    ASSERT_TRUE(WaitUntil([&] { return link->SendGeneralMessage(GeneralMessage{3, {}}); }, kWait));
    EXPECT_TRUE(DestroyWithin(std::move(link), 10s));
}

// The session's reader hands input to the link and goes on, however long the
// agent does not read: what does not fit is dropped with one log line, the
// viewer's settings are kept, and a stop does not wait for the agent.
TEST_F(AgentCommsTest, AStoppedAgentNeverHoldsTheCallerAndAFullQueueDropsInputButNoSetting) {
    LogCapture log;
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(2));
    AgentComms::Timing timing = FastTiming();
    timing.sendDeadline = std::chrono::hours(1);  // the writer stays stuck on the stopped agent
    auto link = MakeLink(timing);
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitMessage());  // the viewer's monitor request
    agent.SetPaused(true);
    const Bytes clipboard(1 << 20, 'c');  // far more than the FIFO holds
    const GeneralMessage monitor{static_cast<uint32_t>(GeneralMessageType::SwitchMonitor), {2, 0, 0, 0}};
    auto sending = std::async(std::launch::async, [&] {
        size_t refused = 0;
        for (size_t i = 0; i < AgentComms::kMaxQueuedMessages + 64; ++i) {
            refused += link->SendGeneralMessage(GeneralMessage{1, {static_cast<uint8_t>(i)}}) ? 0 : 1;
            if (i % 64 == 0) {
                refused += link->SendGeneralMessage(GeneralMessage{11, clipboard}) ? 0 : 1;
            }
        }
        const bool settingTaken = link->SendGeneralMessage(monitor);
        return std::make_pair(refused, settingTaken);
    });
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready) << "a send waited on the stopped agent";
    const auto [refused, settingTaken] = sending.get();
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(settingTaken) << "a setting finds room in a full queue";
    EXPECT_EQ(CountLines(log, "Agent " + std::to_string(agent.Pid()) + " does not take its messages"), 1u);

    agent.SetPaused(false);
    ASSERT_TRUE(WaitUntil([&] {
        const auto received = agent.Received();
        return !received.empty() && received.back().type == monitor.type;
    }, kWait)) << "the setting queued last arrives last";
    EXPECT_EQ(agent.Received().back().data, monitor.data);

    agent.SetPaused(true);
    for (int i = 0; i < 64; ++i) {
        link->SendGeneralMessage(GeneralMessage{11, clipboard});
    }
    EXPECT_TRUE(DestroyWithin(std::move(link), 10s)) << "the stop waited on the stopped agent";
    agent.SetPaused(false);
}

// The viewer switches suspend and resume, format and monitor while the
// agent drops its link again and again: whichever way the sends and the
// relinks interleave, the agent of the last connection ends as the viewer
// last asked.
TEST_F(AgentCommsTest, TheAgentEndsWithTheViewersLastSettingsWhileItsLinkIsMadeAgainAndAgain) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(3));
    auto link = MakeLink();
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(agent.WaitConnected());
    constexpr auto kResume = static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop);
    constexpr auto kSuspend = static_cast<uint32_t>(GeneralMessageType::SuspendRemoteDesktop);
    constexpr auto kFormat = static_cast<uint32_t>(GeneralMessageType::ImageFormat);
    constexpr auto kMonitor = static_cast<uint32_t>(GeneralMessageType::SwitchMonitor);
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> done{false};
        std::thread viewer([&] {
            for (uint8_t i = 0; !done.load() || i < 8; ++i) {
                link->SendGeneralMessage(GeneralMessage{(i % 2) == 0 ? kResume : kSuspend, {}});
                link->SendGeneralMessage(GeneralMessage{kFormat, {static_cast<uint8_t>(i), 0, 0, 0}});
                link->SendGeneralMessage(GeneralMessage{kMonitor, {static_cast<uint8_t>(i), 0, 0, 0}});
                std::this_thread::yield();
            }
        });
        agent.DropConnection();
        ASSERT_TRUE(agent.WaitConnections(round + 2));
        done.store(true);
        viewer.join();
        // The last requests: one more of each, whose value tells the round.
        const bool suspend = round % 2 == 0;
        const auto value = static_cast<uint8_t>(100 + round);
        link->SendGeneralMessage(GeneralMessage{suspend ? kSuspend : kResume, {}});
        link->SendGeneralMessage(GeneralMessage{kFormat, {value, 0, 0, 0}});
        link->SendGeneralMessage(GeneralMessage{kMonitor, {value, 0, 0, 0}});
        // Settled: the link is up on the latest connection, and the last
        // monitor request reached it.
        std::map<uint32_t, Bytes> state;
        ASSERT_TRUE(WaitUntil([&] {
            int connection = 0;
            const auto received = agent.ReceivedOnLatest(&connection);
            state.clear();
            state[kResume] = {0};  // every connection starts suspended
            for (const auto& m : received) {
                if (m.type == kResume || m.type == kSuspend) {
                    state[kResume] = {static_cast<uint8_t>(m.type == kResume)};
                } else {
                    state[m.type] = m.data;
                }
            }
            return link->GetConnectedPid() == agent.Pid() && connection >= round + 2 &&
                   state[kMonitor] == Bytes{value, 0, 0, 0} && state[kFormat] == Bytes{value, 0, 0, 0} &&
                   state[kResume] == Bytes{static_cast<uint8_t>(!suspend)};
        }, kWait)) << "resumed " << int(state[kResume][0]) << ", format "
                   << int(state[kFormat].empty() ? -1 : state[kFormat][0]) << ", monitor "
                   << int(state[kMonitor].empty() ? -1 : state[kMonitor][0]);
    }
}

// Two viewers of one desktop: the newer link holds the agent's channels,
// the older one waits and gets them back when the newer one leaves.
TEST_F(AgentCommsTest, TheNewestLinkHoldsTheAgentAndTheOlderOneGetsItBack) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(15));
    sessions.Update({Entry(agent.Pid())});
    auto first = MakeLink();
    first->AgentChangeNotify(agent.Pid());
    ASSERT_TRUE(WaitUntil([&] { return first->GetConnectedPid() == agent.Pid(); }, kWait));
    auto second = MakeLink();
    second->AgentChangeNotify(agent.Pid());
    ASSERT_TRUE(WaitUntil([&] {
        return second->GetConnectedPid() == agent.Pid() && first->GetConnectedPid() == -1;
    }, kWait));
    EXPECT_EQ(first->GetActiveVid(), -1) << "the older viewer's list shows no current session";
    EXPECT_FALSE(first->SendGeneralMessage(GeneralMessage{3, {}}));
    ASSERT_TRUE(agent.WaitConnections(2));
    second.reset();
    ASSERT_TRUE(WaitUntil([&] { return first->GetConnectedPid() == agent.Pid(); }, kWait));
    ASSERT_TRUE(agent.WaitConnections(3));
    EXPECT_EQ(first->GetActiveVid(), 1);
    // A stand-in slow to let go of the second link's ends may cost the
    // first one another round of linking; it ends linked all the same.
    ASSERT_TRUE(WaitUntil([&] { return first->SendGeneralMessage(GeneralMessage{3, {}}); }, kWait));
}

// Before the viewer's connection is established nothing reaches the agent
// and no frame reaches the viewer.
// Every new connection starts with the agent's defaults, suspended: the
// viewer's settings and its resume, sent while no agent was linked, are
// given to the agent once it is.
TEST_F(AgentCommsTest, TheViewersSettingsAndResumeReachAnAgentThatCameLater) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(1));
    auto link = MakeLink();
    EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{4, {16, 0, 0, 0}}));
    EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{5, {80, 0, 0, 0, 1, 0, 0, 0}}));
    EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{3, {}}));
    EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{2, {}}));
    EXPECT_FALSE(link->SendGeneralMessage(GeneralMessage{1, {9}})) << "input is not kept";
    sessions.Update({Entry(agent.Pid())});
    std::vector<uint32_t> types;
    for (int i = 0; i < 4; ++i) {
        const auto m = agent.WaitMessage();
        ASSERT_TRUE(m);
        types.push_back(m->type);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{4, 5, 7, 2})) << "settings, the monitor list, then the resume";
    EXPECT_FALSE(agent.WaitMessage(200ms));
}

TEST_F(AgentCommsTest, ALinkConnectsOnlyOnceEnabled) {
    LogCapture log;
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(0));
    auto link = MakeDisabledLink();
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "APID: ") == 1; }, kWait));
    EXPECT_FALSE(agent.WaitConnected(300ms));
    EXPECT_EQ(link->GetConnectedPid(), -1);
    link->Enable();
    EXPECT_TRUE(agent.WaitConnected());
}

// Whoever can write into the agent's channel (its user) can end the link
// with an end-of-channel word. A link that breaks soon after it was made is
// made again only after growing pauses, with one line for the burst, and
// is made again after the storm.
TEST_F(AgentCommsTest, EndsWrittenIntoTheAgentsChannelRelinkOnlyAfterGrowingPauses) {
    AgentChannelsStandIn agent(AgentChannelsStandIn::FakePid(18));
    AgentComms::Timing timing = FastTiming();
    timing.relinkFirstPause = 200ms;
    timing.relinkMaxPause = 800ms;
    timing.linkLasted = 60s;
    // The writer below holds the agent's FIFO open in this process, where
    // the link looks for the stand-in's old ends: no wait for them.
    timing.oldEndsWait = 0ms;
    LogCapture log;
    auto link = MakeLink(timing);
    sessions.Update({Entry(agent.Pid())});
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == agent.Pid(); }, kWait));

    const std::string fifo = std::string(Ipc::kPipePathPrefix) + AgentComms::kCommandPrefix +
                             std::to_string(agent.Pid()) + "2";
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t end[4] = {0, 0, 0, 0};
    const auto stormStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stormStart < 2s) {
        // Refused (EPIPE) while the link is down.
        [[maybe_unused]] const ssize_t n = write(fd, end, sizeof(end));
        std::this_thread::sleep_for(10ms);
    }
    close(fd);
    // Pauses of 0, 200, 400, 800, 800 ms fit about six links into the two
    // seconds; at once, every written word would make one.
    EXPECT_LE(CountLines(log, "Agent switch to PID: "), 8u);
    EXPECT_EQ(CountLines(log, "Link to agent " + std::to_string(agent.Pid()) + " breaks again"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return link->GetConnectedPid() == agent.Pid(); }, kWait));
    ASSERT_TRUE(WaitUntil([&] { return link->SendGeneralMessage(GeneralMessage{3, {}}); }, kWait));
    EXPECT_TRUE(DestroyWithin(std::move(link), 10s));
}

}  // namespace
