// The desktop relay packets on a real Session whose agent side is recorded:
// what each packet hands the agent, what it answers the viewer, and what it
// refuses.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/Digests.h"
#include "common/GeneralMessage.h"
#include "common/LittleEndian.h"
#include "session/codec/PacketEncoder.h"
#include "session/SessionInfo.h"
#include "session/SessionsMap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PacketRun.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/ViewerFrames.h"

namespace {

constexpr PacketType kUnchanged = 0x12345678;  // an expected type a handler must leave alone

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& a) {
    return std::string(a.begin(), a.end());
}
std::vector<uint8_t> Vec(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string ImageRequestBytes(uint32_t width, uint32_t height, uint8_t format, uint8_t force, bool goodChecksum) {
    ImageRequest r;
    r.width = width;
    r.height = height;
    r.formatId = format;
    r.forceFullFrame = force;
    r.checksum = r.ComputeChecksum() ^ (goodChecksum ? 0u : 0x10u);
    return Bytes(r.Serialize());
}

std::string ControlRecords(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        ControlCommand c;
        c.sequence = static_cast<uint32_t>(i + 1);
        c.type = static_cast<uint8_t>(ControlCommandType::Mouse);
        c.value = 100u + static_cast<uint32_t>(i);
        c.checksum = c.ComputeChecksum();
        out += Bytes(c.Serialize());
    }
    return out;
}

class DesktopRelayPacketsTest : public ::testing::Test {
protected:
    PacketOutcome Run(PacketType type, const std::string& payload) {
        return RunPacket(session, type, payload, kUnchanged);
    }
    std::vector<ViewerPacket> ViewerPackets() {
        auto bytes = queue.TakeBytes();
        return TakeViewerPackets(bytes);
    }

    KeepingQueue queue;
    SessionsMap sessions;
    RecordingSession session{queue, sessions};
    LogCapture log;
};

TEST_F(DesktopRelayPacketsTest, EachPacketHandsTheAgentItsMessageAndAnswersNothing) {
    const std::string clipboard = Bytes(ClipboardRecord::Build("abc"));
    struct Case {
        const char* name;
        PacketType type;
        std::string payload;
        uint32_t graphics;
        std::vector<RecordedAgentMessage> sent;
        PacketType next;
        std::string logLine;
    };
    const Case cases[] = {
        {"empty CONTROL", PT_CONTROL, "", kGraphicsX11, {{1, {}}}, PT_ANY, "Received CONTROL."},
        {"CONTROL with two records", PT_CONTROL, ControlRecords(2), kGraphicsX11, {{1, Vec(ControlRecords(2))}},
         PT_ANY, "Received CONTROL."},
        {"CONTROL with a partial record goes as it came", PT_CONTROL, ControlRecords(1) + "xyz", kGraphicsX11,
         {{1, Vec(ControlRecords(1) + "xyz")}}, PT_ANY, "Received CONTROL."},
        {"GET_CLIPBOARD drops its payload", PT_GET_CLIPBOARD, "junk", kGraphicsX11, {{10, {}}}, PT_ANY,
         "Received GET_CLIPBOARD."},
        {"SET_CLIPBOARD keeps the expected type", PT_SET_CLIPBOARD, clipboard, kGraphicsX11,
         {{11, Vec(clipboard)}}, kUnchanged, "Received SET_CLIPBOARD."},
        {"SET_ACTIVE_DISPLAY", PT_SET_ACTIVE_DISPLAY, "1", kGraphicsX11, {{6, Vec("1")}}, PT_ANY,
         "Received SET_ACTIVE_DISPLAY: 1"},
        {"SUSPEND in X11", PT_SUSPEND_REMOTE_DESKTOP, "x", kGraphicsX11, {{3, {}}}, PT_ANY,
         "Received SUSPEND_REMOTE_DESKTOP."},
        {"SUSPEND in Wayland", PT_SUSPEND_REMOTE_DESKTOP, "", kGraphicsWayland, {}, PT_ANY,
         "Received SUSPEND_REMOTE_DESKTOP."},
        {"SUSPEND without graphics", PT_SUSPEND_REMOTE_DESKTOP, "", kGraphicsNone, {}, PT_ANY,
         "Received SUSPEND_REMOTE_DESKTOP."},
        {"RESUME in X11", PT_RESUME_REMOTE_DESKTOP, "", kGraphicsX11, {{2, {}}}, PT_ANY,
         "X11 system detected. Sending Resume Desktop command to Agent."},
        {"RESUME_FTP", PT_RESUME_FTP, "x", kGraphicsX11, {}, kUnchanged, "Received RESUME_FTP."},
        {"SUSPEND_FTP", PT_SUSPEND_FTP, "", kGraphicsX11, {}, kUnchanged, "Received SUSPEND_FTP."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.agentMessages.clear();
        session.graphics = c.graphics;
        const auto out = Run(c.type, c.payload);
        EXPECT_TRUE(out.result);
        EXPECT_TRUE(out.reply.empty());
        EXPECT_EQ(out.next, c.next);
        EXPECT_EQ(session.agentMessages, c.sent);
        EXPECT_TRUE(log.Contains(c.logLine));
    }
    EXPECT_TRUE(ViewerPackets().empty());
}

TEST_F(DesktopRelayPacketsTest, ImageRequestGoesToTheAgentWhateverItsChecksumAndOtherSizesDoNot) {
    struct Case {
        const char* name;
        std::string payload;
        bool forwarded;
        bool warned;
    };
    const std::string good = ImageRequestBytes(1920, 1080, 200, 1, true);
    const Case cases[] = {
        {"good request", good, true, false},
        {"wrong checksum", ImageRequestBytes(800, 600, 5, 0, false), true, true},
        {"15 bytes", good.substr(0, 15), false, false},
        {"17 bytes", good + "x", false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.agentMessages.clear();
        LogCapture caseLog;
        const auto out = Run(PT_IMAGE, c.payload);
        EXPECT_TRUE(out.reply.empty());
        EXPECT_EQ(out.next, PT_ANY);
        EXPECT_TRUE(caseLog.Contains("Received IMAGE."));
        EXPECT_EQ(caseLog.Contains("CRC for IMAGE doesn't match"), c.warned);
        if (c.forwarded) {
            ASSERT_EQ(session.agentMessages.size(), 1u);
            EXPECT_EQ(session.agentMessages[0], (RecordedAgentMessage{4, Vec(c.payload)}));
        } else {
            EXPECT_TRUE(session.agentMessages.empty());
            EXPECT_TRUE(caseLog.Contains("Image decoded successfully."));
        }
    }
    // The format id is a number, not a character; the flag any non-zero byte.
    EXPECT_TRUE(log.Contains("Img 1920x1080 | Fmt: 200 | Force full frame: yes"));
    EXPECT_TRUE(log.Contains("Img 800x600 | Fmt: 5 | Force full frame: no"));
}

TEST_F(DesktopRelayPacketsTest, ResumeWithoutX11AnswersTheCaptureStatusAndKeepsTheResumeForALaterAgent) {
    struct Case {
        uint32_t graphics;
        const char* answer;
    };
    const Case cases[] = {
        {kGraphicsWayland, "<WAYLAND_DETECTED/>"},
        {kGraphicsNone, "<X11_NOT_DETECTED/>"},
        {7, "<X11_NOT_DETECTED/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        session.graphics = c.graphics;
        session.kept.clear();
        const auto out = Run(PT_RESUME_REMOTE_DESKTOP, "");
        EXPECT_TRUE(out.reply.empty());
        EXPECT_TRUE(session.agentMessages.empty());
        EXPECT_EQ(session.kept, std::vector<uint32_t>{static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop)});
        const auto packets = ViewerPackets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, PT_CAPTURE_STATUS);
        EXPECT_EQ(packets[0].Text(), c.answer);  // 19 bytes, no terminator
        EXPECT_TRUE(log.Contains(std::string("Sending PCK_CAPTURE_STATUS with \"") + c.answer + "\" as an answer"));
    }
}

TEST_F(DesktopRelayPacketsTest, FlowControlAcknowledgesTheLittleEndianCountAndIgnoresAShortOne) {
    struct Case {
        std::vector<uint8_t> payload;
        std::vector<uint64_t> acks;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, {0x0807060504030201ull}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9}, {0xFFFFFFFFFFFFFFFFull}},
        {{1, 2, 3, 4, 5, 6, 7}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        session.acks.clear();
        // An exact-size payload, so that a read past it shows under ASan.
        auto packet = MakePacket(session, PT_IMAGE_FLOW_CONTROL, c.payload);
        ASSERT_TRUE(packet);
        std::vector<uint8_t> reply;
        PacketType next = kUnchanged;
        EXPECT_TRUE(packet->Process(reply, next));
        EXPECT_TRUE(reply.empty());
        EXPECT_EQ(next, PT_ANY);
        EXPECT_EQ(session.acks, c.acks);
    }
    EXPECT_TRUE(log.Contains("Received IMAGE_FLOW_CONTROL."));
    EXPECT_TRUE(session.agentMessages.empty());
}

TEST_F(DesktopRelayPacketsTest, PerfParamsSetTheZlibLevelWithinWhatZlibTakesAndTheQualityInX11) {
    struct Case {
        const char* payload;
        uint32_t graphics;
        std::vector<uint32_t> levels;
        std::vector<RecordedAgentMessage> sent;
    };
    auto quality = [](uint32_t q, uint32_t a) {
        ImageQualityRecord r;
        r.quality = q;
        r.automatic = a;
        return RecordedAgentMessage{5, Vec(Bytes(r.Serialize()))};
    };
    const Case cases[] = {
        {"<ZLIB_COMPRESSION_LEVEL>3</ZLIB_COMPRESSION_LEVEL>", kGraphicsX11, {3}, {}},
        {"<ZLIB_COMPRESSION_LEVEL>42</ZLIB_COMPRESSION_LEVEL>", kGraphicsX11, {9}, {}},
        {"<ZLIB_COMPRESSION_LEVEL>-5</ZLIB_COMPRESSION_LEVEL>", kGraphicsX11, {0xFFFFFFFFu}, {}},
        {"<ZLIB_COMPRESSION_LEVEL>-1</ZLIB_COMPRESSION_LEVEL>", kGraphicsX11, {0xFFFFFFFFu}, {}},
        {"<ZLIB_COMPRESSION_LEVEL>4294967295</ZLIB_COMPRESSION_LEVEL>", kGraphicsX11, {0xFFFFFFFFu}, {}},
        {"<ZLIB_COMPRESSION_LEVEL/>", kGraphicsX11, {0}, {}},
        {"<IMG_QUALITY_AUTO>true</IMG_QUALITY_AUTO>", kGraphicsX11, {}, {quality(0, 1)}},
        {"<IMG_QUALITY_AUTO>yes</IMG_QUALITY_AUTO>", kGraphicsX11, {}, {quality(0, 0)}},
        {"<IMG_QUALITY>75</IMG_QUALITY>", kGraphicsX11, {}, {quality(75, 0)}},
        {"<IMG_QUALITY>-1</IMG_QUALITY><IMG_QUALITY_AUTO>1</IMG_QUALITY_AUTO>", kGraphicsX11, {},
         {quality(0xFFFFFFFFu, 1)}},
        {"<ZLIB_COMPRESSION_LEVEL>1</ZLIB_COMPRESSION_LEVEL><IMG_QUALITY>40</IMG_QUALITY>", kGraphicsX11, {1},
         {quality(40, 0)}},
        {"<IMG_QUALITY>75</IMG_QUALITY>", kGraphicsWayland, {}, {}},
        {"<ZLIB_COMPRESSION_LEVEL>2</ZLIB_COMPRESSION_LEVEL><IMG_QUALITY>75</IMG_QUALITY>", kGraphicsNone, {2}, {}},
        {"", kGraphicsX11, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        session.levels.clear();
        session.agentMessages.clear();
        session.graphics = c.graphics;
        const auto out = Run(PT_SESSION_PERF_PARAMS, c.payload);
        EXPECT_TRUE(out.result);
        EXPECT_TRUE(out.reply.empty());
        EXPECT_EQ(out.next, PT_ANY);
        EXPECT_EQ(session.levels, c.levels);
        EXPECT_EQ(session.agentMessages, c.sent);
    }
    EXPECT_TRUE(log.Contains("New image quality settings - Auto: true; Quality: -1"));
    EXPECT_TRUE(log.Contains("New image quality settings - Auto: false; Quality: 75"));
}

TEST_F(DesktopRelayPacketsTest, OutOfRangeZlibLevelStillLetsCompressedPacketsThrough) {
    // A level zlib refuses would make every compressible packet fail to
    // encode, so the viewer would see nothing more.
    for (const char* level : {"42", "-7", "2147483647"}) {
        SCOPED_TRACE(level);
        Run(PT_SESSION_PERF_PARAMS, std::string("<ZLIB_COMPRESSION_LEVEL>") + level + "</ZLIB_COMPRESSION_LEVEL>");
        const std::string big(20000, 'a');
        session.SendPacket(PT_INFO_TEXT, big);
        const auto packets = ViewerPackets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].Text(), big);
    }
}

TEST_F(DesktopRelayPacketsTest, SetSessionSwitchesToTheNamedViewAndRefusesAnEmptyOne) {
    SessionInfo alice{true, "alice", "c7", kGraphicsX11, 0};
    sessions.Update({alice});  // view id 1
    struct Case {
        const char* payload;
        bool switchResult;
        bool result;
        std::vector<std::string> switches;
        const char* logLine;
    };
    const Case cases[] = {
        {"<SESSIONID>1</SESSIONID>", true, true, {"c7"}, nullptr},
        {"<SESSIONID>1</SESSIONID>", false, false, {"c7"}, nullptr},
        {"<SESSIONID>9</SESSIONID>", true, false, {}, "Requested (Viewer's) Session ID (9) not found in our sessions map."},
        {"<SESSIONID></SESSIONID>", true, false, {}, "Wrong Session ID or Session ID not found in Set Session request."},
        {"<SESSIONID/>", true, false, {}, "Wrong Session ID or Session ID not found in Set Session request."},
        {"<OTHER>1</OTHER>", true, false, {}, "Wrong Session ID or Session ID not found in Set Session request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        session.switches.clear();
        session.switchResult = c.switchResult;
        LogCapture caseLog;
        const auto out = Run(PT_SET_SESSION, c.payload);
        EXPECT_EQ(out.result, c.result);
        EXPECT_TRUE(out.reply.empty());
        EXPECT_EQ(out.next, PT_ANY);
        EXPECT_EQ(session.switches, c.switches);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(caseLog.Contains(c.logLine));
        }
    }
}

TEST_F(DesktopRelayPacketsTest, MonitorChoiceReachesTheLogOnlyAsPrintableShortText) {
    std::string device = "1\n\x1b[2J";
    device += std::string(100, 'x');
    Run(PT_SET_ACTIVE_DISPLAY, device);
    ASSERT_EQ(session.agentMessages.size(), 1u);
    EXPECT_EQ(session.agentMessages[0].data, Vec(device));  // the agent gets it unchanged
    EXPECT_TRUE(log.Contains("Received SET_ACTIVE_DISPLAY: 1\\x0A\\x1B[2J" + std::string(58, 'x') + "..."));
}

}  // namespace
