// The system command packet on a real Session: which power command each
// id runs (through a recording stand-in for the daemon's commands), how
// success is reported, and the records refused before anything runs.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "session/ChunkQueue.h"
#include "session/syscmd/IPowerCommands.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "session/syscmd/SysCommandPacket.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PacketRun.h"
#include "tests/support/StubTools.h"

namespace {

class RecordingPower : public IPowerCommands {
public:
    bool Reboot(bool force) override {
        calls.push_back(force ? "reboot force" : "reboot");
        return result;
    }
    bool ShutDown(bool force) override {
        calls.push_back(force ? "shutdown force" : "shutdown");
        return result;
    }
    std::vector<std::string> calls;
    bool result = true;
};

std::string Record(uint32_t id, uint8_t flag, const std::string& data = "", bool extended = false,
                   uint32_t sizeField = 0xFFFFFFFFu) {
    std::vector<uint8_t> r(12, 0);
    StoreLe32(r.data(), id);
    r[4] = flag;
    if (extended) {
        r.resize(16);
        StoreLe32(r.data() + 12, sizeField != 0xFFFFFFFFu ? sizeField : static_cast<uint32_t>(data.size()));
        r.insert(r.end(), data.begin(), data.end());
    }
    const std::array<ExcludedRange, 1> field{{{8, 12}}};
    StoreLe32(r.data() + 8, RangeChecksum(std::span<const uint8_t>(r), field));
    return std::string(r.begin(), r.end());
}

class SysCommandPacketTest : public ::testing::Test {
protected:
    void SetUp() override { SetPowerCommands(&power); }
    void TearDown() override { SetPowerCommands(nullptr); }

    bool Run(const std::string& payload) {
        const auto out = RunPacket(session, PT_SYS_CMD, payload, PT_ANY);
        EXPECT_TRUE(out.reply.empty());
        EXPECT_EQ(out.next, PT_ANY);
        return out.result;
    }

    RecordingPower power;
    ChunkQueue queue;
    SessionsMap sessions;
    Session session{queue, sessions, [] { return 0; }};
};

TEST_F(SysCommandPacketTest, EachIdRunsItsPowerCommandWithTheRightForce) {
    struct Case {
        uint32_t id;
        uint8_t flag;
        const char* call;
    };
    const Case cases[] = {
        {1, 0, "reboot"}, {1, 1, "reboot force"}, {1, 0x80, "reboot force"}, {2, 1, "shutdown force"},
        {2, 0, "shutdown"}, {5, 1, "reboot force"}, {12, 0, "reboot force"}, {13, 1, "reboot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        power.calls.clear();
        EXPECT_TRUE(Run(Record(c.id, c.flag)));
        EXPECT_EQ(power.calls, std::vector<std::string>{c.call});
    }
}

TEST_F(SysCommandPacketTest, FailedPowerCommandAndIdsNotCarriedOutReportFailure) {
    LogCapture log;
    power.result = false;
    EXPECT_FALSE(Run(Record(1, 0)));
    power.result = true;
    for (uint32_t id : {0u, 3u, 4u, 6u, 7u, 8u, 9u, 11u, 14u, 19u, 20u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(Run(Record(id, 1))) << id;
    }
    EXPECT_EQ(power.calls, std::vector<std::string>{"reboot"});
    EXPECT_TRUE(log.Contains("System command CTRL+ALT+DEL - Not implemented."));
    EXPECT_TRUE(log.Contains("System command SET_HW_ACCEL_DEFAULTS_ON_INI - Not implemented."));
    EXPECT_TRUE(log.Contains("Unknown system command."));
    EXPECT_TRUE(log.Contains("Sys.command failed."));
    // Without the daemon's commands nothing can run.
    SetPowerCommands(nullptr);
    EXPECT_FALSE(Run(Record(1, 0)));
}

TEST_F(SysCommandPacketTest, LockRunsLoginctlOnceAndStillReportsFailure) {
    StubTools tools;
    EXPECT_FALSE(Run(Record(10, 0)));
    EXPECT_EQ(tools.Calls(), std::vector<std::string>{"loginctl lock-sessions"});
    EXPECT_TRUE(power.calls.empty());
}

TEST_F(SysCommandPacketTest, MalformedRecordsRunNothing) {
    LogCapture log;
    std::string badCrc = Record(1, 0);
    badCrc[8] ^= 1;
    std::string changed = Record(1, 0);
    changed[4] = 1;  // the checksum covers the flag
    const std::string cases[] = {
        "",
        Record(1, 0).substr(0, 11),
        Record(1, 0) + std::string(2, '\0'),
        Record(1, 0) + std::string(3, '\0'),
        badCrc,
        changed,
        Record(1, 0, "data", true, 5),
        Record(1, 0, "data", true, 3),
        // 16 + N wraps round to 20 in 32 bits.
        Record(1, 0, "data", true, 0xFFFFFFF4u),
    };
    for (const auto& payload : cases) {
        EXPECT_FALSE(Run(payload)) << payload.size();
    }
    EXPECT_TRUE(power.calls.empty());
    EXPECT_TRUE(log.Contains("Command packet is too small: 11."));
    EXPECT_TRUE(log.Contains("Invalid remote command received. expectedCmdSize == 12 or >= 16 but received 14."));
    EXPECT_TRUE(log.Contains("Invalid SysCmdEx packet length."));
    // The extended form with the right size runs.
    EXPECT_TRUE(Run(Record(2, 1, "data", true)));
    EXPECT_EQ(power.calls, std::vector<std::string>{"shutdown force"});
}

}  // namespace
