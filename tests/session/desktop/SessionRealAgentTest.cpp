// A Session relaying the frames of a real vlmagent on Xvfb through its agent
// link: the frames carry the counter and checksum the session wrote, their
// pixels are the X server's, and the image window holds the relay until the
// viewer acknowledges.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/GeneralMessage.h"
#include "session/ChunkQueue.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TempDir.h"
#include "tests/support/ViewerFrames.h"
#include "tests/support/XServer.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;
constexpr uint8_t kFormatRgb332 = 3;

class ImageQueue : public ChunkQueue {
public:
    void Push(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + size);
        for (auto& packet : TakeViewerPackets(m_bytes)) {
            if (packet.type == 0x1) {
                m_images.push_back(std::move(packet.payload));
            }
        }
    }
    std::vector<std::vector<uint8_t>> Images() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_images;
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
    std::vector<std::vector<uint8_t>> m_images;
};

constexpr std::chrono::milliseconds kWait = 20s;

// The viewer's value of an X pixel 0xRRGGBB in the 3-3-2 form.
uint8_t Rgb332(uint32_t rgb) {
    return static_cast<uint8_t>(((rgb >> 16) & 0xE0u) | ((rgb >> 11) & 0x1Cu) | ((rgb >> 6) & 0x03u));
}

// Share of the frame's pixels that have the value (a software cursor may
// cover a few).
double ShareOf(const std::vector<uint8_t>& frame, uint8_t value) {
    size_t same = 0;
    for (size_t i = 60; i < frame.size(); ++i) {
        same += frame[i] == value ? 1 : 0;
    }
    return frame.size() > 60 ? static_cast<double>(same) / static_cast<double>(frame.size() - 60) : 0.0;
}

std::string Colour(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof(text), "#%06X", rgb);
    return text;
}

TEST(SessionRealAgentTest, FramesOfTheRealAgentAreRelayedUnderTheImageWindow) {
    std::signal(SIGPIPE, SIG_IGN);  // as in vlmdaemon
    std::string why;
    auto x = XServer::StartXvfb(kWidth, kHeight, &why);
    if (!x) {
        GTEST_SKIP() << "no X server here: " << why;
    }
    constexpr uint32_t kFirst = 0x20A040;
    constexpr uint32_t kSecond = 0xC04080;
    ASSERT_EQ(x->Run("/usr/bin/xsetroot", {"-solid", Colour(kFirst)}).exitCode, 0);

    TempDir logs;
    DaemonProcess agent(VLM_BIN_DIR "/vlmagent",
                        {"--daemon", "--sid", "c1", "--loglevel", "debug", "--logpath", logs.Str() + "/"},
                        logs.Path(), x->Env());
    ASSERT_TRUE(agent.Started());

    ImageQueue queue;
    SessionsMap sessions;
    SessionInfo entry;
    entry.active = true;
    entry.user = "root";
    entry.sid = "c1";
    entry.graphics = kGraphicsX11;
    entry.agentPid = agent.Pid();
    sessions.Update({entry});
    {
        Session session(queue, sessions, [] { return 1; });
        session.SetCompressionLevel(0);  // bytes in flight are then the frame's own size
        ASSERT_TRUE(session.Init(0));
        session.StartDesktopLink();  // as on ClientReady

        ImageRequest request;
        request.width = kWidth;
        request.height = kHeight;
        request.formatId = kFormatRgb332;
        request.forceFullFrame = 1;
        request.checksum = request.ComputeChecksum();
        const auto bytes = request.Serialize();
        // A request sent while the link is still being made is dropped; with
        // only the resume landing, the agent would answer in its default form.
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadFolderText(logs.Path()).find("Connected to IPC channels") != std::string::npos; },
            kWait))
            << agent.Output();
        // Sent again until it lands.
        ASSERT_TRUE(WaitUntil([&] {
            session.SendToAgent(static_cast<uint32_t>(GeneralMessageType::ImageFormat), bytes.data(), bytes.size());
            session.SendToAgent(static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop), nullptr, 0);
            return WaitUntil([&] { return !queue.Images().empty(); }, 500ms);
        }, kWait)) << agent.Output();

        const auto first = queue.Images().front();
        ASSERT_EQ(first.size(), 60u + kWidth * kHeight);
        EXPECT_EQ(ViewerGetLe32(first.data()), 1u) << "the session numbers the frames from 1";
        EXPECT_EQ(ViewerGetLe32(first.data() + 56), ViewerChecksum(std::span<const uint8_t>(first.data(), 56)));
        EXPECT_EQ(ViewerGetLe32(first.data() + 4), kWidth);
        EXPECT_EQ(ViewerGetLe32(first.data() + 8), kHeight);
        EXPECT_EQ(first[44], kFormatRgb332);
        EXPECT_GT(ShareOf(first, Rgb332(kFirst)), 0.99);

        // 76,860 bytes are out and none acknowledged: the next frame waits.
        ASSERT_EQ(x->Run("/usr/bin/xsetroot", {"-solid", Colour(kSecond)}).exitCode, 0);
        EXPECT_FALSE(WaitUntil([&] { return queue.Images().size() > 1; }, 1500ms))
            << "a frame went out beyond the window";
        session.AckImageBytes(first.size() - 65535 - 1);  // one byte short of room
        EXPECT_FALSE(WaitUntil([&] { return queue.Images().size() > 1; }, 500ms));
        session.AckImageBytes(first.size());
        ASSERT_TRUE(WaitUntil([&] { return queue.Images().size() > 1; }, kWait));
        const auto second = queue.Images()[1];
        EXPECT_EQ(ViewerGetLe32(second.data()), 2u) << "held, not dropped";
        EXPECT_EQ(ViewerGetLe32(second.data() + 56), ViewerChecksum(std::span<const uint8_t>(second.data(), 56)));
        EXPECT_GT(ShareOf(second, Rgb332(kSecond)), 0.99);

        // Ended while connected, in its capture loop. Once the session has
        // gone it would wait for the next daemon inside open(), where a
        // thread-checking build holds signals back until the call returns.
        kill(agent.Pid(), SIGTERM);
        EXPECT_TRUE(agent.Wait(10s)) << ReadFolderText(logs.Path()) << agent.Output();
    }
}

}  // namespace
