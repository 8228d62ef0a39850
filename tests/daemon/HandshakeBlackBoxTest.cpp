// The viewer handshake against the built vlmdaemon: the test viewer
// (tests/support/viewer.py, written without the daemon's code) reaches the
// daemon by UDP discovery or through the relay-gateway stand-in, after the
// ComServer stand-in has given the daemon its server password through
// verification. Each test starts one daemon and runs a table of viewers
// against it; the viewer prints one line per step and decodes every reply,
// enciphered ones included, so a run that ends in "done" proves both sides
// derived the same keys.

#include <crypt.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comserver/ComServerFactory.h"
#include "config/ConfigData.h"
#include "config/ConfigManager.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/DaemonBlackBox.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Sandbox.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-e";
constexpr char kServerId[] = "100200300";
constexpr char kServerPassword[] = "server-password";
constexpr char kMasterPassword[] = "master-password";
constexpr char kOsUser[] = "vlmtest";
constexpr char kOsPassword[] = "os-password";

enum class Transport { Direct, Gateway };

const char* Name(Transport t) { return t == Transport::Direct ? "direct" : "gateway"; }

struct ViewerRun {
    int exitCode = -1;
    std::string out;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class HandshakeBlackBoxTest : public DaemonBlackBoxTest {
protected:
    void SetUp() override {
        SetUpWorld(kUniqueId, "handshake", kServerId, kServerPassword);
    }

    // Stores the secondary authentication the way an installer does.
    void SetAuthMode(const std::vector<std::string>& modeArgs) {
        std::vector<std::string> args{"--confdir", m_conf.string(), "--logpath", m_logs.string(), "--auth-mode"};
        args.insert(args.end(), modeArgs.begin(), modeArgs.end());
        const auto r = RunProgram(VLM_BIN_DIR "/vlmdaemon", args, m_dir.Str());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // Starts vlmdaemon in normal mode and waits until it is verified,
    // announced at the gateway and answering discovery.
    void StartDaemon(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        LaunchDaemon({}, true, env);
        if (HasFatalFailure()) return;
        m_gatewayConnection = 1;
        const bool found = WaitUntil([&] {
            return RunProgram(VLM_PYTHON,
                              {VLM_SUPPORT_DIR "/viewer.py", "discover", "--unique-id", kUniqueId, "--timeout", "1"},
                              m_dir.Str())
                       .exitCode == 0;
        }, 20s);
        ASSERT_TRUE(found) << m_daemon->Output();
    }

    // One viewer run to its end, with the connection and server options
    // filled in for the transport.
    ViewerRun Viewer(Transport transport, const std::vector<std::string>& extra) {
        std::vector<std::string> args{VLM_SUPPORT_DIR "/viewer.py", "connect", "--server-id", kServerId,
                                      "--server-password", kServerPassword, "--timeout", "10"};
        if (transport == Transport::Direct) {
            args.insert(args.end(), {"--unique-id", kUniqueId});
        } else {
            // The relay goes to the connection that waits for a viewer;
            // after a hand-over the daemon announces a fresh one.
            const std::string waiting = "SENT " + std::to_string(m_gatewayConnection) + " 200 WAIT";
            if (!WaitUntil([&] { return m_gateway->Count(waiting) > 0; }, 20s)) {
                return {-1, "no waiting gateway connection"};
            }
            args.insert(args.end(), {"--port", std::to_string(m_gateway->ViewerPort())});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = RunProgram(VLM_PYTHON, args, m_dir.Str());
        if (transport == Transport::Gateway) {
            if (m_gateway->WaitForEvent("VIEWER " + std::to_string(m_gatewayConnection), 5s).empty()) {
                return {-1, "the gateway relayed no viewer\n" + r.out};
            }
            ++m_gatewayConnection;
        }
        return {r.exitCode, r.out + r.err};
    }

    int m_gatewayConnection = 1;
};

// Every answer method reaches an established, enciphered session both ways
// a viewer comes in: the session key chain starts from the account password
// each method yields (the derived password for Enhanced II).
TEST_F(HandshakeBlackBoxTest, AnswerMethodsPassDirectlyAndThroughTheGateway) {
    StartDaemon();
    struct Case {
        const char* mode;
        const char* method;
        const char* logged;
    };
    const Case cases[] = {
        {"0", "legacy", "Legacy"},
        {"1", "enhanced", "Enhanced"},
        {"2", "enhanced2", "Enhanced II"},
        // A 32-byte answer is checked as Legacy whatever the answer mode;
        // the keys still follow answer mode 2.
        {"2", "legacy", "Legacy"},
    };
    int runs = 0;
    for (Transport transport : {Transport::Direct, Transport::Gateway}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(transport)) + " mode " + c.mode + " " + c.method);
            const auto r = Viewer(transport, {"--answer-mode", c.mode, "--answer-method", c.method, "--aes",
                                              "--ecdh", "--keepalives", "1"});
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_THAT(r.out, HasSubstr(std::string("authstage1: ok (") + c.method + "), answer mode " + c.mode));
            EXPECT_THAT(r.out, HasSubstr("keepalive 1: ok"));
            EXPECT_THAT(r.out, HasSubstr("done"));
            ++runs;
        }
    }
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, "Authentication sucess (Legacy)"), 4u);
    EXPECT_EQ(Count(logs, "Authentication sucess (Enhanced)"), 2u);
    EXPECT_EQ(Count(logs, "Authentication sucess (Enhanced II)"), 2u);
    EXPECT_EQ(Count(logs, "Received Client ready..."), static_cast<size_t>(runs));
    EXPECT_THAT(logs, Not(HasSubstr(kServerPassword)));
}

// The settings of AuthStage2 decide whether and how the session is
// enciphered; the viewer deciphers (or reads plainly) every reply after
// SessionStart under exactly the settings it asked for.
TEST_F(HandshakeBlackBoxTest, AuthStage2SettingsDecideTheCipher) {
    StartDaemon();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool enciphered;
        bool ecdh;
    };
    const std::vector<Case> cases = {
        {"no PARAMS", {"--no-params"}, false, false},
        {"AES off", {}, false, false},
        {"AES off, key exchange", {"--ecdh"}, false, false},
        {"AES-128 with tags", {"--aes", "--aes-key-size", "128"}, true, false},
        {"AES-128 without tags, key exchange", {"--aes", "--aes-key-size", "128", "--no-aes-tags", "--ecdh"}, true,
         true},
        {"AES-192 with tags, key exchange", {"--aes", "--aes-key-size", "192", "--ecdh"}, true, true},
        {"AES-192 without tags", {"--aes", "--aes-key-size", "192", "--no-aes-tags"}, true, false},
        {"AES-256 with tags, key exchange", {"--aes", "--aes-key-size", "256", "--ecdh"}, true, true},
        {"AES-256 without tags", {"--aes", "--aes-key-size", "256", "--no-aes-tags"}, true, false},
        // Other sizes give the 16-byte key.
        {"AES key size 512", {"--aes", "--aes-key-size", "512"}, true, false},
    };
    size_t enciphered = 0, derived = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--answer-mode", "2", "--keepalives", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Viewer(Transport::Direct, args);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr(std::string("authstage2: ok, aes ") + (c.enciphered ? "on" : "off")));
        EXPECT_THAT(r.out, HasSubstr("keepalive 2: ok"));
        enciphered += c.enciphered ? 1 : 0;
        derived += c.ecdh ? 1 : 0;
    }
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, "Encryption Is On..."), enciphered);
    EXPECT_EQ(Count(logs, "Successfully derived encryption keys..."), derived);
}

// The master password: asked for after an opening SessionStart, accepted
// after wrong ones, and a fifth wrong one ends the connection.
TEST_F(HandshakeBlackBoxTest, MasterPasswordIsAskedForAndRetriesAreCapped) {
    SetAuthMode({"pass", "--pass", kMasterPassword});
    StartDaemon();
    const std::vector<std::string> common{"--answer-mode", "2", "--aes", "--ecdh", "--auth", "pass", "--password",
                                          kMasterPassword};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), common.begin(), common.end());
        return extra;
    };
    {
        SCOPED_TRACE("right password after AUTH_REQUIRED");
        const auto r = Viewer(Transport::Direct, with({"--keepalives", "1"}));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("sessionstart: password asked, method 1"));
        EXPECT_THAT(r.out, HasSubstr("sessionstart: ok, master password accepted"));
    }
    {
        // The first reply is plain and the later ones enciphered; the
        // right password is taken whatever the count.
        SCOPED_TRACE("four wrong, then the right one");
        const auto r = Viewer(Transport::Direct, with({"--wrong-passwords", "4", "--keepalives", "1"}));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        for (int i = 1; i <= 4; ++i) {
            EXPECT_THAT(r.out, HasSubstr("sessionstart: wrong password " + std::to_string(i) +
                                         " -> <AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>"));
        }
        EXPECT_THAT(r.out, HasSubstr("sessionstart: ok, right password after 4 wrong"));
        EXPECT_THAT(r.out, HasSubstr("keepalive 1: ok"));
    }
    {
        // Through the gateway, so that the daemon's closing end is not a
        // fixed direct port, which would then wait out its TIME_WAIT.
        SCOPED_TRACE("five wrong");
        const auto r = Viewer(Transport::Gateway, with({"--wrong-passwords", "5"}));
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(Count(r.out, "-> <AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>"), 4u) << r.out;
        EXPECT_THAT(r.out, HasSubstr("sessionstart: wrong password 5 refused, end of stream"));
        EXPECT_THAT(r.out, HasSubstr("FAILED sessionstart: <FAILED/><TOO_MANY_RETRIES/>"));
    }
    {
        SCOPED_TRACE("a viewer without a password");
        const auto r = Viewer(Transport::Direct, {"--answer-mode", "1"});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr("FAILED sessionstart: <AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>"));
    }
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, "Authentication with master password succeeded"), 2u);
    EXPECT_EQ(Count(logs, "Too many retries during secondary authentication"), 1u);
    EXPECT_THAT(logs, Not(HasSubstr(kMasterPassword)));
#ifdef VLM_LOAD_CLIENT
    // The load benchmark's own client, written on the session library,
    // passes the same handshake both ways in; without this a broken client
    // would only show as a benchmark that counts failures.
    {
        SCOPED_TRACE("load client, direct");
        const auto r = RunProgram(VLM_LOAD_CLIENT,
                                  {"--unique-id", kUniqueId, "--server-password", kServerPassword,
                                   "--master-password", kMasterPassword, "--handshakes", "2", "--seconds", "60"},
                                  m_dir.Str());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("\"handshakes\": 2, \"failures\": 0,")) << r.out;
    }
    {
        SCOPED_TRACE("load client, through the gateway");
        const std::string waiting = "SENT " + std::to_string(m_gatewayConnection) + " 200 WAIT";
        ASSERT_TRUE(WaitUntil([&] { return m_gateway->Count(waiting) > 0; }, 20s));
        const auto r = RunProgram(VLM_LOAD_CLIENT,
                                  {"--relay-port", std::to_string(m_gateway->ViewerPort()), "--server-password",
                                   kServerPassword, "--master-password", kMasterPassword, "--handshakes", "1",
                                   "--seconds", "60"},
                                  m_dir.Str());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("\"handshakes\": 1, \"failures\": 0,")) << r.out;
    }
    EXPECT_TRUE(WaitUntil([&] { return Count(Logs(), "Authentication with master password succeeded") == 5u; }, 5s))
        << Count(Logs(), "Authentication with master password succeeded");
#endif
}

// The operating-system password, checked against a shadow-format fixture
// made here and bound over /etc/shadow in the test's own mount namespace
// (the daemon never reads the machine's own users in a test).
TEST_F(HandshakeBlackBoxTest, OperatingSystemPasswordIsCheckedAgainstTheShadowEntry) {
    crypt_data data{};
    const char* hash = ::crypt_r(kOsPassword, "$6$vlmtestsalt$", &data);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(hash[0], '$');
    const fs::path shadow = m_dir.Path() / "shadow";
    std::ofstream(shadow) << "root:*:19000:0:99999:7:::\n"
                          << kOsUser << ":" << hash << ":19000:0:99999:7:::\n"
                          << "locked:!" << hash << ":19000:0:99999:7:::\n";
    // The environment the service is started with cannot name another
    // password file (the test switch the daemon once read).
    const fs::path planted = m_dir.Path() / "planted-shadow";
    std::ofstream(planted) << "planted:" << hash << ":19000:0:99999:7:::\n";
    SetAuthMode({"ospass"});
    const Sandbox::ShadowFile boundShadow(shadow);
    StartDaemon({{"VLM_SHADOW_FILE", planted.string()}});

    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool accepted;
    };
    const Case cases[] = {
        {"right password", kOsUser, kOsPassword, true},
        {"wrong password", kOsUser, "not-the-password", false},
        {"locked account", "locked", kOsPassword, false},
        {"unknown user", "nobody-here", kOsPassword, false},
        {"user of a file named in the environment", "planted", kOsPassword, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Viewer(Transport::Direct, {"--answer-mode", "2", "--aes", "--auth", "ospass", "--user",
                                                  c.user, "--password", c.password, "--keepalives", "1"});
        if (c.accepted) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_THAT(r.out, HasSubstr("sessionstart: ok, OS password accepted"));
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_THAT(r.out, HasSubstr("FAILED sessionstart: <AUTH_REQUIRED/><AUTH_TYPE>2</AUTH_TYPE>"));
        }
        EXPECT_THAT(r.out, HasSubstr("sessionstart: password asked, method 2"));
    }
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, "Authentication with OS password succeeded"), 1u);
    EXPECT_EQ(Count(logs, "Authentication with OS password failed"), 4u);
    EXPECT_THAT(logs, Not(HasSubstr(kOsPassword)));
}

// A wrong server password is refused, and the same connection takes a new
// Hello, tagged under the keys the refused answer left behind, and goes on
// to an established session.
TEST_F(HandshakeBlackBoxTest, WrongServerPasswordIsRefusedAndTheViewerMayStartAgain) {
    StartDaemon();
    for (const char* mode : {"0", "2"}) {
        SCOPED_TRACE(std::string("answer mode ") + mode);
        const auto r = Viewer(Transport::Direct, {"--answer-mode", mode, "--wrong-server-password", "not-it",
                                                  "--aes", "--keepalives", "1"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("authstage1: wrong server password refused: <FAILED/><AUTH_FAILURE/>"));
        EXPECT_EQ(Count(r.out, "hello: ok"), 2u) << r.out;
        EXPECT_THAT(r.out, HasSubstr("keepalive 1: ok"));
    }
    EXPECT_EQ(Count(Logs(), "LOGIN - Wrong challenge response."), 2u);
}

// Once ClientReady is answered, handshake packets get no reply and change
// nothing: the session's keys and sequence numbers stay, so KeepAlives
// still decode and answer with their SEQ.
TEST_F(HandshakeBlackBoxTest, HandshakePacketsAfterClientReadyAreRefused) {
    StartDaemon();
    for (Transport transport : {Transport::Direct, Transport::Gateway}) {
        SCOPED_TRACE(Name(transport));
        const auto r = Viewer(transport, {"--answer-mode", "2", "--aes", "--ecdh", "--after-ready", "hello",
                                          "--after-ready", "authstage1", "--after-ready", "authstage2",
                                          "--after-ready", "sessionstart", "--keepalives", "1"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        int seq = 0;
        for (const char* step : {"hello", "authstage1", "authstage2", "sessionstart"}) {
            EXPECT_THAT(r.out, HasSubstr(std::string("after ready: ") + step + " got no reply, keepalive " +
                                         std::to_string(++seq) + " answered"));
        }
        EXPECT_THAT(r.out, HasSubstr("keepalive 5: ok"));
    }
    const std::string logs = Logs();
    for (const char* name : {"HELLO", "AUTH_STAGE1", "AUTH_STAGE2", "SESSION_START"}) {
        EXPECT_EQ(Count(logs, std::string(name) + " received after the client was ready -> refused."), 2u) << name;
    }
    // Session::Init ran once per connection, never for the late AuthStage1.
    EXPECT_EQ(Count(logs, "Starting connection in Remote Desktop mode."), 2u);
    EXPECT_EQ(Count(logs, "Received keep alive packet | SeqNum - 5"), 2u);
}

}  // namespace
