// Frames of vlmagent under Xvfb, decoded by the independent viewer decoder
// and compared with the X server's own pixels.

#include <cmath>

#include <gtest/gtest.h>

#include "tests/agent/AgentBlackBox.h"
#include "tests/agent/ViewerPicture.h"
#include "tests/agent/XProbe.h"

using namespace agent_bb;

namespace {

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;

std::vector<uint8_t> Request(uint8_t format) { return ImageRequestBytes(kWidth, kHeight, format); }

std::vector<uint8_t> Quality(uint32_t quality, bool automatic)
{
    ImageQualityRecord q;
    q.quality = quality;
    q.automatic = automatic ? 1 : 0;
    const auto bytes = q.Serialize();
    return {bytes.begin(), bytes.end()};
}

ParsedFrameHeader Header(const std::vector<uint8_t>& frame)
{
    ParsedFrameHeader h;
    std::string error;
    ViewerPicture::ParseHeader(frame, h, error);
    return h;
}

double Psnr(const ViewerPicture& picture, const std::vector<uint32_t>& pixels)
{
    double squared = 0;
    for (uint32_t y = 0; y < picture.Height(); ++y) {
        for (uint32_t x = 0; x < picture.Width(); ++x) {
            const uint32_t a = picture.At(x, y);
            const uint32_t b = pixels[static_cast<size_t>(y) * picture.Width() + x];
            for (int shift : {0, 8, 16}) {
                const double d = static_cast<double>((a >> shift) & 0xFF) - ((b >> shift) & 0xFF);
                squared += d * d;
            }
        }
    }
    const double mse = squared / (3.0 * picture.Width() * picture.Height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The first value of a JPEG payload's first quantisation table (16 scaled by
// its quality: 3 at 90, 20 at 40, 255 at 1).
int FrameFirstQuantiser(const std::vector<uint8_t>& frame)
{
    for (size_t i = 60; i + 5 < frame.size(); ++i) {
        if (frame[i] == 0xFF && frame[i + 1] == 0xDB) return frame[i + 5];
    }
    return -1;
}

class AgentFramesTest : public ConnectedAgent {
protected:
    void SetUp() override
    {
        StartXvfb(kWidth, kHeight, m_depth, m_serverArgs);
        if (IsSkipped()) return;
        m_probe = std::make_unique<XProbe>(m_server->Display());
        ASSERT_TRUE(m_probe->Ok());
        m_probe->PaintPattern(kWidth, kHeight);
    }
    void TearDown() override
    {
        m_probe.reset();  // before its server goes
        ConnectedAgent::TearDown();
    }
    // Sets the format while the capture is idle, then resumes: the first
    // frame is whole, in that format.
    void StartIn(uint8_t format)
    {
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(format)));
        ASSERT_TRUE(m_agent->WaitLog("Changing image format"));
        EXPECT_EQ(m_daemon->FramesReceived(), 0u);  // nothing without a resume
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ResumeRemoteDesktop));
    }
    // Applies frames until the picture equals the screen (exact forms).
    bool ConvergesToScreen(uint8_t format)
    {
        return WaitFor(
            [&] {
                while (auto frame = m_daemon->WaitFrame(0ms)) {
                    if (!m_picture.Apply(*frame, format)) {
                        ADD_FAILURE() << m_picture.Error();
                        return true;
                    }
                    ++m_regions;
                }
                return m_picture.Width() == kWidth &&
                       m_picture.Differences(m_probe->Pixels(0, 0, kWidth, kHeight)) == 0;
            },
            20s);
    }

    unsigned m_depth = 24;
    std::vector<std::string> m_serverArgs;
    std::unique_ptr<XProbe> m_probe;
    ViewerPicture m_picture;
    size_t m_regions = 0;
};

// The same screen at other depths: the agent reads the pixels by the visual.
class AgentDepthFramesTest : public AgentFramesTest, public ::testing::WithParamInterface<unsigned> {
protected:
    AgentDepthFramesTest() { m_depth = GetParam(); }
};

}  // namespace

TEST_P(AgentDepthFramesTest, WholeFrameAndRegionsMatchTheScreenPixels)
{
    ASSERT_EQ(m_probe->Depth(), GetParam());
    // Full channels come out as 255 at every depth.
    m_probe->Fill(0, 0, 25, 25, 0xFF0000);
    m_probe->Fill(25, 0, 25, 25, 0xFFFFFF);
    StartIn(16);  // RGB24: lossless, so every pixel can be compared
    auto whole = m_daemon->WaitFrame();
    ASSERT_TRUE(whole) << m_server->Output() << m_agent->AllLogs();
    EXPECT_EQ(Header(*whole).whole, 1u);
    ASSERT_TRUE(m_picture.Apply(*whole, 16)) << m_picture.Error();
    EXPECT_EQ(m_picture.Differences(m_probe->Pixels(0, 0, kWidth, kHeight)), 0u);
    EXPECT_EQ(m_picture.At(3, 3), 0xFF0000u);
    EXPECT_EQ(m_picture.At(30, 3), 0xFFFFFFu);

    // Changes are found on the converted pixels and sent as regions.
    m_probe->Fill(10, 100, 30, 20, 0x3366CC);
    m_probe->Fill(200, 150, 60, 60, 0x00FF00);
    m_regions = 0;
    ASSERT_TRUE(ConvergesToScreen(16)) << m_agent->AllLogs();
    EXPECT_GE(m_regions, 1u);
    EXPECT_EQ(m_picture.Last().whole, 0u);
}

INSTANTIATE_TEST_SUITE_P(Depths, AgentDepthFramesTest, ::testing::Values(15u, 16u, 30u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Depth" + std::to_string(info.param);
                         });

// Screens whose pixels the encoders cannot take: colour-map indexes, and a
// 32-bit DirectColor root whose words look like pixels. Refused, said once,
// and no frame at all, neither whole nor a region.
struct RefusedScreen {
    const char* name;
    unsigned depth;
    std::vector<std::string> serverArgs;
};

class AgentRefusedScreenTest : public AgentFramesTest, public ::testing::WithParamInterface<RefusedScreen> {
protected:
    AgentRefusedScreenTest()
    {
        m_depth = GetParam().depth;
        m_serverArgs = GetParam().serverArgs;
    }
};

TEST_P(AgentRefusedScreenTest, SendsNoFrameAndSaysSoOnce)
{
    StartIn(16);
    ASSERT_TRUE(m_agent->WaitLog("Processed first image.")) << m_agent->AllLogs();
    // Something drawn after the whole frame would go as a region.
    m_probe->Fill(10, 10, 50, 50, 0xFF0000);
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(16)));
    ASSERT_TRUE(WaitFor([&] { return m_agent->CountLog("Processed first image.") >= 2; })) << m_agent->AllLogs();
    // The control thread has taken a later message once the list comes back.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::RequestMonitorInfo));
    ASSERT_TRUE(m_daemon->WaitMessage(GeneralMessageType::MonitorInfo));
    EXPECT_EQ(m_daemon->FramesReceived(), 0u);
    EXPECT_EQ(m_agent->CountLog("cannot be sent"), 1u) << m_agent->AllLogs();
}

INSTANTIATE_TEST_SUITE_P(Layouts, AgentRefusedScreenTest,
                         ::testing::Values(RefusedScreen{"PseudoColour", 8, {}},
                                           RefusedScreen{"DirectColour", 24, {"-cc", "5"}}),
                         [](const ::testing::TestParamInfo<RefusedScreen>& info) { return info.param.name; });

TEST_F(AgentFramesTest, LosslessWholeFrameAndChangedRegionsMatchTheScreen)
{
    StartIn(16);  // RGB24
    auto whole = m_daemon->WaitFrame();
    ASSERT_TRUE(whole) << m_server->Output() << m_agent->AllLogs();
    const ParsedFrameHeader h = Header(*whole);
    EXPECT_EQ(h.whole, 1u);
    EXPECT_EQ(h.width, kWidth);
    EXPECT_EQ(h.height, kHeight);
    EXPECT_EQ(h.format, 16);
    ASSERT_TRUE(m_picture.Apply(*whole, 16)) << m_picture.Error();
    EXPECT_EQ(m_picture.Differences(m_probe->Pixels(0, 0, kWidth, kHeight)), 0u);

    // Two separate changes: two regions, each with the newest pixels.
    m_probe->Fill(10, 10, 30, 20, 0xFF0000);
    m_probe->Fill(200, 150, 60, 60, 0x00FF00);
    m_regions = 0;
    ASSERT_TRUE(ConvergesToScreen(16));
    EXPECT_GE(m_regions, 2u);
    EXPECT_EQ(m_picture.Last().whole, 0u);
    // A change at the bottom right corner reaches the last column and row.
    m_probe->Fill(kWidth - 1, kHeight - 1, 1, 1, 0x123456);
    auto corner = m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) {
        const ParsedFrameHeader c = Header(f);
        return c.whole == 0 && c.left == 300 && c.bottom == 0;
    });
    ASSERT_TRUE(corner);
    EXPECT_EQ(Header(*corner).regionWidth, 20u);
    EXPECT_EQ(Header(*corner).regionHeight, 15u);
}

TEST_F(AgentFramesTest, JpegFramesAreCloseToTheScreen)
{
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageQuality, Quality(80, false)));
    StartIn(7);
    auto whole = m_daemon->WaitFrame();
    ASSERT_TRUE(whole);
    EXPECT_EQ(Header(*whole).format, 7);
    ASSERT_TRUE(m_picture.Apply(*whole, 7)) << m_picture.Error();
    EXPECT_GT(Psnr(m_picture, m_probe->Pixels(0, 0, kWidth, kHeight)), 30.0);

    m_probe->Fill(50, 50, 100, 80, 0x2040C0);
    auto region = m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) { return Header(f).whole == 0; });
    ASSERT_TRUE(region);
    ASSERT_TRUE(m_picture.Apply(*region, 7)) << m_picture.Error();
    EXPECT_GT(Psnr(m_picture, m_probe->Pixels(0, 0, kWidth, kHeight)), 30.0);
}

TEST_F(AgentFramesTest, SuspendStopsFramesAndAnImageRequestSendsAWholeFrame)
{
    StartIn(16);
    ASSERT_TRUE(m_daemon->WaitFrame());
    // Same format again: still a whole frame.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(16)));
    EXPECT_TRUE(m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) { return Header(f).whole == 1; }));

    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::SuspendRemoteDesktop));
    ASSERT_TRUE(m_agent->WaitLog("Received Suspend RD command."));
    const size_t frames = m_daemon->FramesReceived();
    m_probe->Fill(0, 0, 100, 100, 0xABCDEF);
    // The control thread has taken a later message once the list comes back.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::RequestMonitorInfo));
    ASSERT_TRUE(m_daemon->WaitMessage(GeneralMessageType::MonitorInfo));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(16)));
    ASSERT_TRUE(WaitFor([&] { return m_agent->CountLog("Changing image format") >= 3; }));
    EXPECT_EQ(m_daemon->FramesReceived(), frames);
}

TEST_F(AgentFramesTest, ResizeSendsAWholeFrameOfTheNewSize)
{
    StartIn(16);
    ASSERT_TRUE(m_daemon->WaitFrame());
    ASSERT_TRUE(m_server->Xrandr({"--newmode", "200x100", "2", "200", "210", "220", "230", "100", "101", "102", "103"}));
    ASSERT_TRUE(m_server->Xrandr({"--addmode", "screen", "200x100"}));
    ASSERT_TRUE(m_server->Xrandr({"--output", "screen", "--mode", "200x100"}));
    auto small = m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) {
        const ParsedFrameHeader h = Header(f);
        return h.whole == 1 && h.width == 200;
    });
    ASSERT_TRUE(small) << m_agent->AllLogs();
    EXPECT_EQ(Header(*small).height, 100u);
}

TEST_F(AgentFramesTest, SigtermWithAFullImageChannelEndsWithZero)
{
    StartIn(16);
    ASSERT_TRUE(m_daemon->WaitFrame());
    m_daemon->PauseFrames(true);
    // Every request is a whole frame; ask until the capture loop stops
    // taking requests because its send waits on the full FIFO.
    bool stuck = false;
    for (int i = 0; i < 200 && !stuck; ++i) {
        const size_t taken = m_agent->CountLog("Changing image format");
        m_probe->Fill(i % 200, i % 100, 10, 10, 0x010101u * static_cast<uint32_t>(i));
        ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(16)));
        stuck = !WaitFor([&] { return m_agent->CountLog("Changing image format") > taken; }, 2s);
    }
    ASSERT_TRUE(stuck);
    EXPECT_EQ(m_agent->Terminate(), 0);
    EXPECT_NE(m_agent->AllLogs().find("Stopped main agent thread."), std::string::npos);
}

TEST_F(AgentFramesTest, Rgb24JpegAsARequestSendsJpegFrames)
{
    StartIn(17);
    auto whole = m_daemon->WaitFrame();
    ASSERT_TRUE(whole) << m_agent->AllLogs();
    EXPECT_EQ(Header(*whole).format, 17);
    EXPECT_EQ(Header(*whole).whole, 1u);
    EXPECT_EQ(FrameFirstQuantiser(*whole), 6) << "quality 80";
    ASSERT_TRUE(m_picture.Apply(*whole, 17)) << m_picture.Error();
    EXPECT_GT(Psnr(m_picture, m_probe->Pixels(0, 0, kWidth, kHeight)), 30.0);

    m_probe->Fill(50, 50, 100, 80, 0x2040C0);
    auto region = m_daemon->WaitFrameWhere([](const std::vector<uint8_t>& f) { return Header(f).whole == 0; });
    ASSERT_TRUE(region);
    EXPECT_EQ(Header(*region).format, 17);
    ASSERT_TRUE(m_picture.Apply(*region, 17)) << m_picture.Error();
    EXPECT_GT(Psnr(m_picture, m_probe->Pixels(0, 0, kWidth, kHeight)), 30.0);
    EXPECT_EQ(m_agent->AllLogs().find("Not implemented encoding method"), std::string::npos);
}

TEST_F(AgentFramesTest, QualityZeroLeavesTheQualityAsItIs)
{
    // One at a time: a mailbox keeps only the newest value.
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageQuality, Quality(90, false)));
    ASSERT_TRUE(m_agent->WaitLog("Received Change Image Quality Settings command."));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageQuality, Quality(0, false)));
    ASSERT_TRUE(WaitFor([&] { return m_agent->CountLog("Received Change Image Quality Settings command.") >= 2; }));
    StartIn(7);
    auto whole = m_daemon->WaitFrame();
    ASSERT_TRUE(whole) << m_agent->AllLogs();
    EXPECT_EQ(Header(*whole).format, 7);
    EXPECT_EQ(FrameFirstQuantiser(*whole), 3) << "quality 90, not 1";
}

TEST_F(AgentFramesTest, AFormatWithoutProducerIsReportedOncePerChange)
{
    StartIn(15);
    ASSERT_TRUE(m_agent->WaitLog("Not implemented encoding method"));
    // Changes keep coming; each would be a frame in another format.
    for (int i = 0; i < 5; ++i) m_probe->Fill(10 * i, 10, 10, 10, 0x102030u * static_cast<uint32_t>(i + 1));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::RequestMonitorInfo));
    ASSERT_TRUE(m_daemon->WaitMessage(GeneralMessageType::MonitorInfo));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(19)));
    ASSERT_TRUE(WaitFor([&] { return m_agent->CountLog("Not implemented encoding method") >= 2; }));
    ASSERT_TRUE(m_daemon->Send(GeneralMessageType::ImageFormat, Request(16)));
    ASSERT_TRUE(m_daemon->WaitFrame()) << m_agent->AllLogs();
    EXPECT_EQ(m_agent->CountLog("Not implemented encoding method"), 2u);
}

// A lost X connection ends the agent from one place, as a display that
// could not be opened, instead of exit() from whichever thread saw it.
TEST_F(AgentFramesTest, LosingTheDisplayEndsTheAgentWith255)
{
    StartIn(16);
    ASSERT_TRUE(m_daemon->WaitFrame());
    m_probe.reset();
    ASSERT_EQ(kill(m_server->Pid(), SIGKILL), 0);
    ASSERT_TRUE(m_agent->Process().Wait(20s)) << m_agent->AllLogs();
    EXPECT_EQ(m_agent->Process().ExitCode(), 255) << m_agent->AllLogs();
    EXPECT_EQ(m_agent->CountLog("Lost the connection to the X display."), 1u) << m_agent->AllLogs();
    EXPECT_TRUE(m_agent->WaitLog("Stopped main agent thread."));
}
