#include "common/GeneralMessage.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> v;
    for (int x : values) v.push_back(static_cast<uint8_t>(x));
    return v;
}

}  // namespace

TEST(GeneralMessageTest, EveryTypeTravelsAsTypeWordAndDataBothWays)
{
    struct Case {
        GeneralMessageType type;
        std::vector<uint8_t> data;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {GeneralMessageType::Control, Bytes({9, 9}), Bytes({1, 0, 0, 0, 9, 9})},
        {GeneralMessageType::ResumeRemoteDesktop, {}, Bytes({2, 0, 0, 0})},
        {GeneralMessageType::SuspendRemoteDesktop, {}, Bytes({3, 0, 0, 0})},
        {GeneralMessageType::ImageFormat, std::vector<uint8_t>(16, 7), {}},
        {GeneralMessageType::ImageQuality, Bytes({75, 0, 0, 0, 1, 0, 0, 0}), {}},
        {GeneralMessageType::SwitchMonitor, Bytes({'1'}), Bytes({6, 0, 0, 0, '1'})},
        {GeneralMessageType::RequestMonitorInfo, {}, Bytes({7, 0, 0, 0})},
        {GeneralMessageType::MonitorInfo, Bytes({'<', 'm', '>'}), Bytes({8, 0, 0, 0, '<', 'm', '>'})},
        {GeneralMessageType::Clipboard, {}, Bytes({10, 0, 0, 0})},
        {GeneralMessageType::SetClipboard, Bytes({1, 2}), Bytes({11, 0, 0, 0, 1, 2})},
    };
    for (const auto& c : cases) {
        const auto type = static_cast<uint32_t>(c.type);
        SCOPED_TRACE(type);
        const auto message = GeneralMessage::Build(c.type, c.data);
        ASSERT_EQ(message.size(), 4 + c.data.size());
        if (!c.wire.empty()) {
            EXPECT_EQ(message, c.wire);
        }
        const auto parsed = GeneralMessage::Parse(message);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->type, type);
        EXPECT_EQ(parsed->data, c.data);
        EXPECT_TRUE(IsKnownGeneralMessageType(type));
    }
    for (uint32_t unused : {0u, 9u, 12u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(IsKnownGeneralMessageType(unused)) << unused;
    }
    for (size_t n = 0; n < 4; ++n) {
        const std::vector<uint8_t> tooShort(n, 1);
        EXPECT_FALSE(GeneralMessage::Parse(tooShort).has_value()) << n;
    }
}

TEST(GeneralMessageTest, ControlRecordsAreSplitOnWholeRecords)
{
    ControlCommand a;
    a.sequence = 0x01020304;
    a.type = static_cast<uint8_t>(ControlCommandType::Key);
    a.unused = {0xAA, 0xBB, 0xCC};
    a.flags = 5;
    a.value = 0x41;
    a.data = 0xFFFFFFFF;
    a.time = 1234;
    a.checksum = a.ComputeChecksum();
    ControlCommand b = a;
    b.sequence = 2;
    b.checksum = b.ComputeChecksum();

    const auto ra = a.Serialize();
    EXPECT_EQ(std::vector<uint8_t>(ra.begin(), ra.begin() + 24),
              Bytes({4, 3, 2, 1, 2, 0xAA, 0xBB, 0xCC, 5, 0, 0, 0, 0x41, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xD2, 4, 0, 0}));

    // A CONTROL packet of 56 bytes reaches the agent as one 60-byte message.
    std::vector<uint8_t> payload(ra.begin(), ra.end());
    const auto rb = b.Serialize();
    payload.insert(payload.end(), rb.begin(), rb.end());
    const auto message = GeneralMessage::Build(GeneralMessageType::Control, payload);
    EXPECT_EQ(message.size(), 60u);

    for (size_t extra : {0u, 5u, 27u}) {
        SCOPED_TRACE(extra);
        auto data = payload;
        data.resize(payload.size() + extra, 0x11);
        size_t remainder = 99;
        const auto records = ControlCommand::ParseAll(data.data(), data.size(), remainder);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(remainder, extra);
        EXPECT_EQ(records[0].Serialize(), ra);
        EXPECT_EQ(records[1].Serialize(), rb);
        EXPECT_TRUE(records[0].ChecksumMatches());
    }
    auto damaged = ra;
    damaged[21] ^= 1;
    EXPECT_FALSE(ControlCommand::Parse(damaged.data(), damaged.size())->ChecksumMatches());
    EXPECT_FALSE(ControlCommand::Parse(ra.data(), 27).has_value());
}

TEST(GeneralMessageTest, ImageRequestChecksumCountsItsOwnFieldAsZero)
{
    ImageRequest r;
    r.width = 1920;
    r.height = 1080;
    r.formatId = 18;
    r.forceFullFrame = 1;
    r.checksum = 0xDEADBEEF;
    const uint32_t withJunk = r.ComputeChecksum();
    r.checksum = 0;
    EXPECT_EQ(r.ComputeChecksum(), withJunk);
    r.checksum = withJunk;
    const auto bytes = r.Serialize();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
              Bytes({0x80, 7, 0, 0, 0x38, 4, 0, 0, 18, 1, 0, 0}));
    const auto parsed = ImageRequest::Parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->ChecksumMatches());
    EXPECT_EQ(parsed->Serialize(), bytes);
    EXPECT_FALSE(ImageRequest::Parse(bytes.data(), 15).has_value());
}

TEST(GeneralMessageTest, ImageQualityWritesWholeWords)
{
    const ImageQualityRecord q{75, 1};
    const auto bytes = q.Serialize();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), Bytes({75, 0, 0, 0, 1, 0, 0, 0}));
    const auto parsed = ImageQualityRecord::Parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->quality, 75u);
    EXPECT_EQ(parsed->automatic, 1u);
    EXPECT_FALSE(ImageQualityRecord::Parse(bytes.data(), 7).has_value());
}

TEST(GeneralMessageTest, ClipboardRecordLayoutAndValidation)
{
    const auto abc = ClipboardRecord::Build("abc");
    EXPECT_EQ(abc, Bytes({1, 0, 0, 0, 3, 0, 0, 0, 0x6B, 0x73, 0x53, 0x69, 0, 0, 0, 0, 'a', 'b', 'c'}));
    const auto parsed = ClipboardRecord::Parse(abc.data(), abc.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->type, ClipboardRecord::kTypeText);
    EXPECT_EQ(parsed->text, "abc");

    // The agent's answer with 5 text bytes is a 25-byte message.
    EXPECT_EQ(GeneralMessage::Build(GeneralMessageType::Clipboard, ClipboardRecord::Build("hello")).size(), 25u);

    auto longer = abc;
    longer.push_back('d');
    auto wrongSum = abc;
    wrongSum[18] = 'x';
    auto hugeSize = abc;
    hugeSize[4] = hugeSize[5] = hugeSize[6] = hugeSize[7] = 0xFF;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"one byte too many", longer},
        {"one byte short", std::vector<uint8_t>(abc.begin(), abc.end() - 1)},
        {"text changed", wrongSum},
        {"size near 4 GiB", hugeSize},
        {"head only, cut", std::vector<uint8_t>(abc.begin(), abc.begin() + 15)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(ClipboardRecord::Parse(r.bytes.data(), r.bytes.size()).has_value());
    }
    const auto empty = ClipboardRecord::Build("");
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_TRUE(ClipboardRecord::Parse(empty.data(), empty.size()).has_value());
}

TEST(GeneralMessageTest, MonitorListIsInReadingOrderWithDeviceIndexes)
{
    const std::vector<MonitorListEntry> monitors = {
        {"HDMI-1", 1920, 1080, 1920, 0, false, {{1920, 1080}}},
        {"DP-1", 1920, 1080, 0, 0, true, {{1920, 1080}, {1280, 720}}},
        {"DP-2", 1920, 1080, 0, 1080, false, {}},
    };
    EXPECT_EQ(MonitorListOrder(monitors), (std::vector<size_t>{1, 0, 2}));
    EXPECT_EQ(BuildMonitorList(monitors),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<monitors>"
              "<monitor><id>0</id><name>DP-1</name><device>1</device><width>1920</width><height>1080</height>"
              "<offsetx>0</offsetx><offsety>0</offsety><primary>true</primary><resolutions>"
              "<resolution><width>1920</width><height>1080</height></resolution>"
              "<resolution><width>1280</width><height>720</height></resolution></resolutions></monitor>"
              "<monitor><id>1</id><name>HDMI-1</name><device>0</device><width>1920</width><height>1080</height>"
              "<offsetx>1920</offsetx><offsety>0</offsety><primary>false</primary><resolutions>"
              "<resolution><width>1920</width><height>1080</height></resolution></resolutions></monitor>"
              "<monitor><id>2</id><name>DP-2</name><device>2</device><width>1920</width><height>1080</height>"
              "<offsetx>0</offsetx><offsety>1080</offsety><primary>false</primary><resolutions></resolutions>"
              "</monitor></monitors>");
    EXPECT_EQ(BuildMonitorList({}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<monitors></monitors>");
    // A monitor left of the origin keeps its sign in the text.
    EXPECT_NE(BuildMonitorList({{"X", 10, 10, -10, 0, false, {}}}).find("<offsetx>-10</offsetx>"), std::string::npos);
}
