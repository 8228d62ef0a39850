// What the control thread does with each general message and input record,
// without an X server.

#include <gtest/gtest.h>

#include "agent/GeneralMessageThread.h"
#include "agent/capture/MonitorSwitcher.h"
#include "common/PipeServer.h"
#include "tests/agent/FakeControlInput.h"
#include "tests/agent/FakeScreenInfo.h"

namespace {

ControlCommand Move(uint32_t sequence, uint16_t x)
{
    ControlCommand c;
    c.sequence = sequence;
    c.type = static_cast<uint8_t>(ControlCommandType::Mouse);
    c.flags = 0x0001;
    c.value = x;
    c.checksum = c.ComputeChecksum();
    return c;
}

class ControlThreadTest : public ::testing::Test {
protected:
    GeneralMessage Message(GeneralMessageType type, std::vector<uint8_t> data = {})
    {
        return GeneralMessage{static_cast<uint32_t>(type), std::move(data)};
    }

    FakeScreenInfo m_screen;
    FakeControlInput m_input;
    Ipc::PipeServer m_channel;  // never connected: nothing here sends
    GeneralMessageThread m_thread{m_screen, m_input, m_channel, [] {}};
};

}  // namespace

TEST_F(ControlThreadTest, SequenceRuleAndChecksumDecideWhichRecordsApply)
{
    for (uint32_t seq : {5u, 6u, 3u, 4u}) m_thread.Process(Move(seq, static_cast<uint16_t>(seq)));
    EXPECT_EQ(m_input.calls, (std::vector<std::string>{"mouse 0 0 5,0", "mouse 0 0 6,0", "mouse 0 0 4,0"}));

    m_input.calls.clear();
    ControlCommand bad = Move(9, 9);
    bad.checksum ^= 1;
    m_thread.Process(bad);            // dropped; the last number stays 4
    m_thread.Process(Move(4, 44));    // equal to the last: applied
    m_thread.Process(Move(9, 99));
    m_thread.Process(Move(0, 100));   // 0 restarts the count
    m_thread.Process(Move(1, 101));
    EXPECT_EQ(m_input.calls,
              (std::vector<std::string>{"mouse 0 0 44,0", "mouse 0 0 99,0", "mouse 0 0 100,0", "mouse 0 0 101,0"}));
}

TEST_F(ControlThreadTest, SettingsMessagesFillTheMailboxesAndShortOnesAreRefused)
{
    ImageRequest request;
    request.formatId = 16;
    const auto r = request.Serialize();
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::ImageFormat, {r.begin(), r.end()})));
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::ImageQuality, {80, 0, 0, 0, 1, 0, 0, 0})));
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::ResumeRemoteDesktop)));
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::SuspendRemoteDesktop)));
    CaptureSettings& s = m_screen.settings;
    auto taken = s.imageRequest.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->formatId, 16);
    auto quality = s.quality.Take();
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->quality, 80u);
    EXPECT_EQ(quality->automatic, 1u);
    EXPECT_EQ(s.remoteDesktop.Take(), std::optional<int32_t>(kSuspend));  // the later one wins
    EXPECT_FALSE(s.remoteDesktop.Take());

    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::ImageFormat, {1, 2, 3})));
    std::vector<uint8_t> longer(r.begin(), r.end());
    longer.push_back(0);  // one byte too long
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::ImageFormat, longer)));
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::ImageQuality, std::vector<uint8_t>(9, 1))));
    EXPECT_FALSE(s.imageRequest.Take());
    EXPECT_FALSE(s.quality.Take());
    // Two whole records and 4 bytes: the records apply, the rest is dropped.
    std::vector<uint8_t> control;
    for (uint32_t seq : {1u, 2u}) {
        const auto b = Move(seq, 7).Serialize();
        control.insert(control.end(), b.begin(), b.end());
    }
    control.insert(control.end(), {1, 2, 3, 4});
    EXPECT_TRUE(m_thread.Dispatch(Message(GeneralMessageType::Control, control)));
    EXPECT_EQ(m_input.calls.size(), 2u);
}

TEST(MonitorSwitcherTest, ListsInReadingOrderSwitchesToThePrimaryAndByDevice)
{
    FakeScreenInfo screen;
    screen.records = {FakeScreenInfo::Monitor("right", 0, 1920, 0, 1920, 1080, true),
                      FakeScreenInfo::Monitor("left", 1, 0, 0, 1920, 1080, false),
                      FakeScreenInfo::Monitor("below", 2, 0, 1080, 1920, 1080, false)};
    MonitorSwitcher switcher(screen);
    EXPECT_FALSE(switcher.ProcessMonitorSwitch("1"));  // no list sent yet
    std::vector<uint8_t> out;
    switcher.AddMonitorsData(out);
    const std::string text(out.begin(), out.end());
    const size_t left = text.find("<name>left</name><device>1</device>");
    const size_t right = text.find("<name>right</name><device>0</device>");
    const size_t below = text.find("<name>below</name><device>2</device>");
    ASSERT_NE(left, std::string::npos);
    EXPECT_LT(left, right);
    EXPECT_LT(right, below);
    EXPECT_NE(text.find("<monitor><id>0</id><name>left</name>"), std::string::npos);
    EXPECT_EQ(screen.requested, std::vector<int>{0});  // the primary's image

    EXPECT_TRUE(switcher.ProcessMonitorSwitch("1"));
    EXPECT_FALSE(switcher.ProcessMonitorSwitch("01"));
    EXPECT_FALSE(switcher.ProcessMonitorSwitch("3"));
    EXPECT_EQ(screen.requested, (std::vector<int>{0, 1}));
}
