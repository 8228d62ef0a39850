// Viewers that vanish after ClientReady (their network drops: no FIN, no
// RST) or freeze (their receive window closes) must not hold their session,
// its slot and its ready count for ever: with two such sessions every new
// viewer is refused as one too many. The built vlmdaemon, direct viewers
// (tests/support/viewer_vanish.py), one of them behind a veth pair whose
// link goes down. Slow by nature: the kernel gives up on such a viewer
// after about two minutes.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/DaemonBlackBox.h"
#include "tests/support/ProgramRun.h"

using ::testing::HasSubstr;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-v";
constexpr char kServerId[] = "100200305";
constexpr char kServerPassword[] = "server-password";
constexpr int kSkipped = 77;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ViewerLivenessBlackBoxTest : public DaemonBlackBoxTest {
protected:
    void SetUp() override {
        SetUpWorld(kUniqueId, "viewer-liveness", kServerId, kServerPassword);
        if (HasFatalFailure()) return;
        LaunchDaemon();
    }
};

// A vanished and a frozen viewer: a third viewer is served within 3
// minutes, and the log says why the two sessions ended.
TEST_F(ViewerLivenessBlackBoxTest, VanishedAndFrozenViewersFreeTheirSessions) {
    const auto r = RunProgram(VLM_PYTHON,
                              {VLM_SUPPORT_DIR "/viewer_vanish.py", "--unique-id", kUniqueId, "--server-password",
                               kServerPassword, "--deadline", "180"},
                              m_dir.Str());
    std::cout << r.out;
    if (r.exitCode == kSkipped) {
        GTEST_SKIP() << r.out;
    }
    EXPECT_THAT(r.out, HasSubstr("ok vanish (")) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string logs = Logs();
    EXPECT_GE(Count(logs, "the viewer stopped answering"), 2u) << logs.substr(logs.size() > 20000 ? logs.size() - 20000 : 0);
}

}  // namespace
