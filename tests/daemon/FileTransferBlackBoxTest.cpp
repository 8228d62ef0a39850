// File listings, file commands, uploads and downloads against the built
// vlmdaemon over a temporary tree. The file side of the test viewer
// (tests/support/viewer_files.py) passes the handshake and then runs a
// script of file steps, printing one line per step; each step ends with a
// KeepAlive, so a step the daemon does not answer shows as NONE and the
// session is seen to be still served.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/Sanitizers.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/DaemonBlackBox.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-f";
constexpr char kServerId[] = "100200301";
constexpr char kServerPassword[] = "server-password";


// The daemon's peak resident memory while a viewer asks for 3.2 GB and
// reads nothing: the replies it lets wait (32 MiB) and the one it works on,
// with room for its own copies; sanitizers keep freed memory for a while.
constexpr size_t kFloodPeakBoundKb = (VLM_UNDER_SANITIZER ? 768u : 256u) * 1024;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Half text that compresses, half bytes that do not.
std::string Content(size_t size) {
    std::string text;
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        if (i < size / 2) {
            text.push_back(static_cast<char>("the quick brown fox\n"[i % 20]));
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            text.push_back(static_cast<char>(x));
        }
    }
    return text;
}

class FileTransferBlackBoxTest : public DaemonBlackBoxTest {
protected:
    void SetUp() override {
        fs::create_directories(m_tree);
        SetUpWorld(kUniqueId, "files", kServerId, kServerPassword);
    }

    // Starts vlmdaemon (through `wrapper` when given: a program that runs
    // it in the same process after setting something up) and waits until
    // it answers discovery.
    void StartDaemon(const std::vector<std::string>& wrapper = {}) {
        LaunchDaemon(wrapper);
        if (HasFatalFailure()) return;
        // Asks every port a daemon may hold, as the viewer does.
        const bool found = WaitUntil([&] {
            return RunProgram(VLM_PYTHON,
                              {"-c",
                               "import sys; sys.path.insert(0, sys.argv[1]); import viewer; "
                               "viewer.discover(sys.argv[2], timeout=1)",
                               VLM_SUPPORT_DIR, kUniqueId},
                              m_dir.Str())
                       .exitCode == 0;
        }, 20s);
        ASSERT_TRUE(found) << m_daemon->Output();
    }

    // Runs one script in one viewer session; the lines it printed.
    std::vector<std::string> Run(const std::vector<std::string>& script) {
        const fs::path file = m_dir.Path() / ("script" + std::to_string(++m_scripts));
        std::ofstream out(file);
        for (const auto& line : script) out << line << "\n";
        out.close();
        // Suites of other checkouts on this machine may serve viewers on the
        // same ports; a session that reached another daemon ends at Hello,
        // before any step, and is tried again.
        ProgramResult r;
        for (int attempt = 0; attempt < 5; ++attempt) {
            r = RunProgram(VLM_PYTHON,
                           {VLM_SUPPORT_DIR "/viewer_files.py", "--unique-id", kUniqueId, "--server-password",
                            kServerPassword, "--server-id", kServerId, "--timeout", "20", file.string()},
                           m_dir.Str());
            if (r.out.find("another server id") == std::string::npos) break;
        }
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err << LogTail();
        EXPECT_FALSE(lines.empty() || lines.back() != "done") << r.out << r.err;
        if (!lines.empty() && lines.back() == "done") lines.pop_back();
        EXPECT_EQ(lines.size(), script.size()) << r.out << r.err;
        lines.resize(script.size());
        return lines;
    }

    std::string T(const std::string& rel = "") const { return (m_tree / rel).string(); }
    std::string Logs() const { return ReadFolderText(m_logs); }
    std::string LogTail() const {
        const std::string logs = Logs();
        return logs.substr(logs.size() > 4000 ? logs.size() - 4000 : 0);
    }

    fs::path m_tree = m_dir.Path() / "tree";
    int m_scripts = 0;
};

TEST_F(FileTransferBlackBoxTest, ListingsAnswerWithTheirElementForms) {
    fs::create_directories(m_tree / "a/b");
    Write(m_tree / "a/b/c.txt", "abc");
    Write(m_tree / "d.txt", "12345");
    fs::create_directory(m_tree / ".hidden");
    fs::create_directory_symlink(m_tree / "a", m_tree / "a/b/loop");
    Write(m_tree / "x\"><file name=\"forged", "");
    fs::create_directories(m_tree / "fifo");
    // Entries that cannot be described are left out; the rest stands.
    ASSERT_EQ(mkfifo((m_tree / "fifo/p").c_str(), 0600), 0);
    fs::create_symlink(m_tree / "fifo/missing", m_tree / "fifo/dangling");
    fs::create_symlink(m_tree / "fifo/loop", m_tree / "fifo/loop");
    Write(m_tree / "fifo/ok.txt", "");
    // 2024-01-01 08:00 UTC: FILETIME 0x01DA3C8884AD0000, its low half with bit 31 set.
    const timespec times[2] = {{1704096000, 0}, {1704096000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (m_tree / "d.txt").c_str(), times, 0), 0);
    StartDaemon();

    std::string windows = T();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    const auto out = Run({"drives", "folders " + T() + "/*.*", "files '" + windows + "\\*.*'",
                          "recursive " + T("a"), "items " + T("fifo"), "folders " + T("fifo"), "files " + T("fifo"),
                          "recursive " + T(), "files " + T() + "/*.txt", "files " + T("missing")});
    EXPECT_THAT(out[0], HasSubstr("<drive type=\"fixed\" name=\"/\"/>"));
    EXPECT_THAT(out[0], Not(HasSubstr("name=\"/proc\"")));
    EXPECT_THAT(out[1], HasSubstr("<folder name=\"a\" ldate=\""));
    EXPECT_THAT(out[1], HasSubstr("<folder name=\".hidden\""));
    EXPECT_THAT(out[1], HasSubstr("attr=\"0X00000012\""));
    EXPECT_THAT(out[1], Not(HasSubstr("d.txt")));
    EXPECT_THAT(out[2], HasSubstr("files: <files version=\"2\"><file name=\""));
    EXPECT_THAT(out[2], HasSubstr("<file name=\"d.txt\" size=\"5\" ldate=\"-2069037056\" hdate=\"31079560\""));
    EXPECT_THAT(out[2], HasSubstr("attr=\"0X00000000\"/>"));
    EXPECT_THAT(out[2], HasSubstr("name=\"x&quot;&gt;&lt;file name=&quot;forged\""));
    EXPECT_THAT(out[2], Not(HasSubstr("<file name=\"forged")));
    // The link back to the top is not walked again.
    EXPECT_THAT(out[3], HasSubstr("<file name=\"c.txt\" rpath=\"b\" ldate=\""));
    EXPECT_THAT(out[3], HasSubstr("attr=\"0X00000000\" size=\"3\"/></files>"));
    EXPECT_THAT(out[4], testing::MatchesRegex("items: <items version=\"1\"><file name=\"ok.txt\" [^<>]*/></items>"));
    EXPECT_EQ(out[5], "folders: <folders version=\"2\"></folders>");
    EXPECT_THAT(out[6], testing::MatchesRegex("files: <files version=\"2\"><file name=\"ok.txt\" [^<>]*/></files>"));
    EXPECT_THAT(out[7], HasSubstr("<file name=\"ok.txt\" rpath=\"fifo\""));
    EXPECT_THAT(out[7], HasSubstr("<file name=\"d.txt\" rpath=\"\""));
    EXPECT_THAT(out[7], Not(HasSubstr("loop\"")));
    EXPECT_EQ(out[8], "files: <files version=\"2\"></files>");
    EXPECT_EQ(out[9], "files: <files version=\"2\"></files>");
    EXPECT_THAT(Logs(), HasSubstr("Cannot read directory " + T("missing")));
}

TEST_F(FileTransferBlackBoxTest, FileCommandsAnswerWithTheirResult) {
    Write(m_tree / "del.txt", "x");
    Write(m_tree / "ren.txt", "x");
    Write(m_tree / "mode.txt", "x");
    Write(m_tree / "target.txt", "x");
    fs::permissions(m_tree / "target.txt", fs::perms(0644));
    fs::create_symlink(m_tree / "target.txt", m_tree / "link.txt");
    fs::create_directories(m_tree / "full/inner");
    Write(m_tree / "full/inner/f", "x");
    fs::create_directory(m_tree / "nonempty");
    Write(m_tree / "nonempty/f", "x");
    StartDaemon();

    const auto out = Run({
        "cmd 1 " + T("del.txt"),
        "cmd 2 " + T("ren.txt") + " " + T("renamed.txt"),
        "cmd 3 " + T("newdir"),
        "cmd 4 " + T("renamed.txt"),
        "cmd 4 " + T("missing"),
        "cmd 5 " + T("newdir"),
        "cmd 5 " + T("renamed.txt"),
        "cmd 6 " + T("full"),
        "cmd 7 " + T("mode.txt") + " flags=0o600",
        "cmd 7 " + T("link.txt") + " flags=0o777",
        "cmd 8 " + T("renamed.txt"),
        "cmd 8 " + T("missing"),
        "cmd 9 " + T("renamed.txt") + " " + T("newdir/moved.txt"),
        "cmd 1 " + T("nonempty"),
        "cmd 10 " + T("renamed.txt"),
        "cmd 1 " + T("target.txt") + " badcrc",
        "cmd 1",
        // 0x12F stays itself, never the '/' that would name nonempty/f.
        "cmd 1 'u:" + T("nonempty") + "\\u012ff'",
        "cmd 2 " + T("target.txt"),
        "cmd 7 " + T("mode.txt"),
        "raw 7 0100000004000000",
        "raw 7 01000000ffffffff0000000000000000",
        "raw 7 010000000100000000000000" + std::string("00000000") + "00",
    });
    const std::vector<std::string> expected{
        "cmd 1: 1", "cmd 2: 1", "cmd 3: 1", "cmd 4: 1", "cmd 4: 0", "cmd 5: 1", "cmd 5: 0", "cmd 6: 1",
        "cmd 7: 1", "cmd 7: 0", "cmd 8: 1", "cmd 8: 0", "cmd 9: 1", "cmd 1: 0", "cmd 10: 0", "cmd 1: 0",
        "cmd 1: 0", "cmd 1: 0", "cmd 2: 0", "cmd 7: 1", "raw 7: 00000000", "raw 7: 00000000", "raw 7: 00000000"};
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(fs::exists(m_tree / "del.txt"));
    EXPECT_TRUE(fs::exists(m_tree / "newdir/moved.txt"));
    EXPECT_FALSE(fs::exists(m_tree / "full"));
    EXPECT_TRUE(fs::exists(m_tree / "nonempty/f"));
    EXPECT_TRUE(fs::exists(m_tree / "target.txt"));
    struct stat st {};
    ASSERT_EQ(stat((m_tree / "newdir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((m_tree / "target.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the link was refused, its target untouched
    ASSERT_EQ(stat((m_tree / "mode.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);  // short form: flags 0
    const std::string logs = Logs();
    EXPECT_THAT(logs, HasSubstr("ExecuteFileCmd - command CRC check failed."));
    EXPECT_THAT(logs, HasSubstr("Unknown file command."));
    EXPECT_THAT(logs, HasSubstr("ExecuteFileCmd - Command packet is too small 8"));
    EXPECT_THAT(logs, HasSubstr("ExecuteFileCmd - Received an invalid remote command. expectedCmdSize is 4294967311"));
}

TEST_F(FileTransferBlackBoxTest, UploadsCreateOverwriteResumeAndRefuseUnsafeTargets) {
    const std::string content = Content(5000);
    const fs::path src = m_dir.Path() / "src.bin";
    Write(src, content);
    Write(m_dir.Path() / "empty.bin", "");
    // An existing private file of an ordinary user, to be overwritten.
    Write(m_tree / "private.bin", "old private content");
    ASSERT_EQ(chown((m_tree / "private.bin").c_str(), 65534, 65534), 0);
    fs::permissions(m_tree / "private.bin", fs::perms(0600));
    // A part uploaded earlier, to be resumed.
    Write(m_tree / "partial.bin", content.substr(0, 3000));
    // The original of an overwrite that is never finished.
    Write(m_tree / "keep.bin", "original");
    Write(m_dir.Path() / "outside.txt", "outside");
    fs::create_symlink(m_dir.Path() / "outside.txt", m_tree / "link.bin");
    ASSERT_EQ(mkfifo((m_tree / "fifo").c_str(), 0600), 0);
    fs::create_directory(m_tree / "folder");
    // 2024-01-01 00:00:00 UTC as a FILETIME.
    constexpr uint64_t kWriteTime = 133485408000000000ull;
    StartDaemon();

    const std::string s = src.string();
    const auto out = Run({
        "upload " + s + " " + T() + " new.bin block=1024 wtime=" + std::to_string(kWriteTime),
        "upload " + s + " " + T() + " private.bin block=2048 overwrite",
        "upload " + s + " " + T() + " partial.bin block=1024 start=3000",
        "upload " + s + " " + T() + " noack.bin block=1000 noack",
        "upload " + s + " " + T("made") + " f.bin",
        "upload " + s + " " + T("no/such") + " f.bin",
        "upload " + s + " " + T() + " link.bin overwrite",
        "upload " + s + " " + T() + " fifo",
        "upload " + s + " " + T() + " folder",
        "upload " + s + " " + T() + " ..",
        "upload " + s + " " + T() + " a/b",
        "upload " + s + " " + T() + " seq.bin firstblock=2",
        "upload " + s + " " + T() + " never.bin blocks=0",
        // Blocks append in order whatever their offset field says.
        "upload " + s + " " + T() + " shifted.bin block=1000 start=1000",
        "upload " + s + " " + T() + " keep.bin block=1000 overwrite blocks=2 noend",
        "uploadreq " + T() + " other.bin",
        "upload " + s + " " + T() + " keep2.bin block=1000 blocks=1 noend",
        "upload " + s + " " + T() + " zero.bin block=1000 zerostart",
        "keepalive",
    });
    EXPECT_EQ(out[0], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000,2:0x0000,3:0x0000,4:0x0000,5:0x0000 "
                      "end=0x0000");
    EXPECT_EQ(out[1], "upload: req=0x0000 exists=1 size=19 blocks=1:0x0000,2:0x0000,3:0x0000 end=0x0000");
    EXPECT_EQ(out[2], "upload: req=0x0000 exists=1 size=3000 blocks=1:0x0000,2:0x0000 end=0x0000");
    EXPECT_EQ(out[3], "upload: req=0x0000 exists=0 size=0 blocks=none end=0x0000");
    EXPECT_EQ(out[4], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000 end=0x0000");
    EXPECT_EQ(out[5], "upload: req=0x8023 exists=0 size=0");
    EXPECT_EQ(out[6], "upload: req=0x8019 exists=1 size=0");
    EXPECT_EQ(out[7], "upload: req=0x8019 exists=1 size=0");
    EXPECT_EQ(out[8], "upload: req=0x801E exists=0 size=0");
    EXPECT_EQ(out[9], "upload: req=0x8003 exists=0 size=0");
    EXPECT_EQ(out[10], "upload: req=0x8003 exists=0 size=0");
    EXPECT_EQ(out[11], "upload: req=0x0000 exists=0 size=0 blocks=0:0x800A end=0x801B");
    EXPECT_EQ(out[12], "upload: req=0x0000 exists=0 size=0 blocks=none end=0x801B");
    EXPECT_EQ(out[13], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000,2:0x0000,3:0x0000,4:0x0000 end=0x0000");
    EXPECT_EQ(out[14], "upload: req=0x0000 exists=1 size=8 blocks=1:0x0000,2:0x0000");
    EXPECT_THAT(out[15], HasSubstr("uploadreq: code=0x0000 exists=0"));
    EXPECT_EQ(out[16], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000");
    EXPECT_EQ(out[17], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000,2:0x0000,3:0x0000,4:0x0000,5:0x0000 "
                       "end=0x0000");

    EXPECT_EQ(ReadAll(m_tree / "new.bin"), content);
    EXPECT_EQ(ReadAll(m_tree / "private.bin"), content);
    EXPECT_EQ(ReadAll(m_tree / "partial.bin"), content);
    EXPECT_EQ(ReadAll(m_tree / "noack.bin"), content);
    EXPECT_EQ(ReadAll(m_tree / "made/f.bin"), content);
    EXPECT_EQ(ReadAll(m_dir.Path() / "outside.txt"), "outside");
    EXPECT_TRUE(fs::is_symlink(m_tree / "link.bin"));
    EXPECT_FALSE(fs::exists(m_tree / "no"));
    EXPECT_FALSE(fs::exists(m_tree / "never.bin"));
    EXPECT_EQ(ReadAll(m_tree / "shifted.bin"), content.substr(1000));
    EXPECT_EQ(ReadAll(m_tree / "zero.bin"), content);
    EXPECT_EQ(ReadAll(m_tree / "keep.bin"), "original");

    struct stat st {};
    ASSERT_EQ(stat((m_tree / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtime, 1704067200);
    ASSERT_EQ(stat((m_tree / "private.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(stat((m_tree / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The unfinished overwrite left no temporary file once the session went.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& e : fs::directory_iterator(m_tree)) {
            if (e.path().filename().string().rfind(".upload-", 0) == 0) return false;
        }
        return true;
    }, 10s));
    EXPECT_EQ(ReadAll(m_tree / "keep.bin"), "original");
    const std::string logs = Logs();
    EXPECT_THAT(logs, HasSubstr("Invalid or repeated block received. Received BlockID 2 expected 1"));
}

TEST_F(FileTransferBlackBoxTest, DownloadsServeBlocksAtTheirOffsets) {
    const std::string big = Content(200000);
    Write(m_tree / "big.bin", big);
    Write(m_tree / "ten.bin", "0123456789");
    Write(m_tree / "empty.bin", "");
    ASSERT_EQ(mkfifo((m_tree / "fifo").c_str(), 0600), 0);
    fs::create_directory(m_tree / "folder");
    StartDaemon();

    const fs::path d = m_dir.Path();
    const auto out = Run({
        "download " + T() + " empty.bin " + (d / "empty.out").string(),
        "download " + T() + " ten.bin " + (d / "ten.out").string() + " block=4",
        "download " + T() + " big.bin " + (d / "big.out").string(),
        "download " + T() + " missing.bin " + (d / "x").string(),
        "download " + T() + " fifo " + (d / "x").string(),
        "download " + T() + " folder " + (d / "x").string(),
        // A resumed transfer: a block out of place closes the file, the
        // next one at the right offset opens it again there.
        "download " + T() + " ten.bin " + (d / "x").string() + " size=10 block=4 blocks=1 noend",
        "dlblock 0 4 block=2",
        "dlblock 4 4 block=3",
        "dlblock 8 4 block=4",
        "dlblock 12 4 block=5",
        "dlend",
        "download " + T() + " ten.bin " + (d / "x").string() + " size=10 blocks=0 noend",
        "dlblock 0 16777217",
        "dlblock 0 16777216",
        "dlend",
        "raw 0x21 " + std::string(50, '0'),
    });
    EXPECT_EQ(out[0], "download: req=0x0000 exists=1 size=0 blocks=none end=0x0000");
    EXPECT_EQ(out[1], "download: req=0x0000 exists=1 size=10 blocks=1:0x0000,2:0x0000,3:0x0000 end=0x0000");
    EXPECT_EQ(out[2], "download: req=0x0000 exists=1 size=200000 blocks=1:0x0000,2:0x0000,3:0x0000,4:0x0000 "
                      "end=0x0000");
    EXPECT_EQ(out[3], "download: req=0x8000 exists=0 size=0");
    EXPECT_EQ(out[4], "download: req=0x8019 exists=1 size=0");
    EXPECT_EQ(out[5], "download: req=0x8019 exists=1 size=0");
    EXPECT_EQ(out[6], "download: req=0x0000 exists=1 size=10 blocks=1:0x0000");
    EXPECT_EQ(out[7], "dlblock: 0x8016 ");
    EXPECT_EQ(out[8], "dlblock: 0x0000 34353637");
    EXPECT_EQ(out[9], "dlblock: 0x0000 3839");  // two bytes, padded to the four asked
    EXPECT_EQ(out[10], "dlblock: 0x8019 ");
    EXPECT_EQ(out[11], "dlend: 0x801B");
    EXPECT_EQ(out[12], "download: req=0x0000 exists=1 size=10 blocks=none");
    EXPECT_EQ(out[13], "dlblock: 0x8003 ");
    EXPECT_EQ(out[14], "dlblock: 0x0000 30313233343536373839");
    EXPECT_EQ(out[15], "dlend: 0x801B");  // the short read left the stream at its end
    EXPECT_EQ(out[16], "raw 0x21: 0000000000000000000000000000000003800000");
    EXPECT_EQ(ReadAll(d / "empty.out"), "");
    EXPECT_EQ(ReadAll(d / "ten.out"), "0123456789");
    EXPECT_EQ(ReadAll(d / "big.out"), big);
}

// Names beyond ASCII travel as UTF-16 and are stored, listed and found
// again as UTF-8; a name that is not UTF-16 is refused. Then a viewer asks
// for 200 downloads of 16 MiB without reading: the daemon stops taking its
// packets while the replies wait, so its memory stays bounded, and it
// answers again once the viewer reads.
TEST_F(FileTransferBlackBoxTest, NamesInAnyScriptAndAViewerThatStopsReading) {
    const std::string latin = "\xC3\x9C" "berweisung.pdf";                     // Überweisung.pdf
    const std::string cjk = "\xE6\x8A\xA5\xE5\x91\x8A.txt";                // 报告.txt
    const std::string emoji = "smile\xF0\x9F\x98\x80.txt";                   // smile😀.txt
    const std::string uploaded = "\xE6\x96\xB0\xF0\x9F\x98\x80.bin";      // 新😀.bin
    Write(m_tree / latin, "latin");
    Write(m_tree / cjk, "cjk");
    Write(m_tree / emoji, "emoji");
    const fs::path src = m_dir.Path() / "src.bin";
    Write(src, "uploaded");
    fs::create_directory(m_dir.Path() / "flood");
    Write(m_dir.Path() / "flood/16MiB.bin", "");
    fs::resize_file(m_dir.Path() / "flood/16MiB.bin", 16u * 1024 * 1024);
    StartDaemon();

    const fs::path d = m_dir.Path();
    const auto out = Run({
        "files " + T(),
        "download " + T() + " '" + cjk + "' " + (d / "cjk.out").string(),
        "download " + T() + " '" + emoji + "' " + (d / "emoji.out").string(),
        "cmd 2 '" + T(latin) + "' '" + T("2-" + latin) + "'",
        "cmd 1 '" + T(emoji) + "'",
        "upload " + src.string() + " " + T() + " '" + uploaded + "'",
        "items " + T(),
        // A lone surrogate is no character: refused before the file system.
        "upload " + src.string() + " " + T() + " 'u:lone\\ud83dx'",
        "cmd 3 'u:" + T("lone") + "\\udc00'",
        "download " + T() + " 'u:x\\ud83d' " + (d / "x").string(),
        // A line break in a name is written as an escape: one entry, one line.
        "download " + T() + " 'u:evil\\nforged line.txt' " + (d / "x").string(),
        "flood " + (d / "flood").string() + " 16MiB.bin 200 " + m_logs.string() +
            " pid=" + std::to_string(m_daemon->Pid()),
        "keepalive",
    });
    EXPECT_THAT(out[0], HasSubstr("<file name=\"" + latin + "\" size=\"5\""));
    EXPECT_THAT(out[0], HasSubstr("<file name=\"" + cjk + "\" size=\"3\""));
    EXPECT_THAT(out[0], HasSubstr("<file name=\"" + emoji + "\" size=\"5\""));
    EXPECT_EQ(out[1], "download: req=0x0000 exists=1 size=3 blocks=1:0x0000 end=0x0000");
    EXPECT_EQ(out[2], "download: req=0x0000 exists=1 size=5 blocks=1:0x0000 end=0x0000");
    EXPECT_EQ(out[3], "cmd 2: 1");
    EXPECT_EQ(out[4], "cmd 1: 1");
    EXPECT_EQ(out[5], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000 end=0x0000");
    EXPECT_THAT(out[6], HasSubstr("<file name=\"" + uploaded + "\""));
    EXPECT_EQ(out[7], "upload: req=0x8003 exists=0 size=0");
    EXPECT_EQ(out[8], "cmd 3: 0");
    EXPECT_EQ(out[9], "download: req=0x8003 exists=0 size=0");
    EXPECT_EQ(out[10], "download: req=0x8000 exists=0 size=0");
    const std::string logs = Logs();
    EXPECT_THAT(logs, HasSubstr("Transferring File - " + T("evil\\nforged line.txt")));
    EXPECT_THAT(logs, Not(HasSubstr("\nforged line")));
    // What the replies waiting at the pause held, and nothing more.
    unsigned served = 0;
    size_t peakKb = 0;
    ASSERT_EQ(std::sscanf(out[11].c_str(), "flood: paused=yes served=%u peak_kb=%zu", &served, &peakKb), 2)
        << out[11];
    EXPECT_GE(served, 2u);
    EXPECT_LE(served, 8u);
    EXPECT_LT(peakKb, kFloodPeakBoundKb);
    EXPECT_EQ(out[12], "keepalive: ok");
    EXPECT_EQ(ReadAll(d / "cjk.out"), "cjk");
    EXPECT_EQ(ReadAll(d / "emoji.out"), "emoji");
    EXPECT_EQ(ReadAll(m_tree / ("2-" + latin)), "latin");
    EXPECT_FALSE(fs::exists(m_tree / latin));
    EXPECT_FALSE(fs::exists(m_tree / emoji));
    EXPECT_EQ(ReadAll(m_tree / uploaded), "uploaded");
    // Nothing else was made: no mangled name, no part of a refused one.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_tree)) ++entries;
    EXPECT_EQ(entries, 3u);
}

// A small file system of its own, in a mount namespace the daemon alone
// sees: a full disk is reported, never answered with success, and an
// overwrite that cannot finish leaves the original whole.
TEST_F(FileTransferBlackBoxTest, FullFileSystemIsReportedAndKeepsTheOriginal) {
    const fs::path small = m_tree / "small";
    fs::create_directory(small);
    Write(m_dir.Path() / "small.bin", "original content");
    Write(m_dir.Path() / "big.bin", Content(200000));
    StartDaemon({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"", small.string()});

    const fs::path d = m_dir.Path();
    const auto out = Run({
        "upload " + (d / "small.bin").string() + " " + small.string() + " keep.bin",
        "upload " + (d / "big.bin").string() + " " + small.string() + " keep.bin block=16384 overwrite",
        "download " + small.string() + " keep.bin " + (d / "back.bin").string(),
        "upload " + (d / "big.bin").string() + " " + small.string() + " new.bin block=16384",
        "keepalive",
    });
    EXPECT_EQ(out[0], "upload: req=0x0000 exists=0 size=0 blocks=1:0x0000 end=0x0000");
    EXPECT_THAT(out[1], HasSubstr(":0x8019"));
    EXPECT_THAT(out[1], HasSubstr("end=0x801B"));
    EXPECT_EQ(out[2], "download: req=0x0000 exists=1 size=16 blocks=1:0x0000 end=0x0000");
    EXPECT_EQ(ReadAll(d / "back.bin"), "original content");
    EXPECT_THAT(out[3], HasSubstr(":0x8019"));
    EXPECT_THAT(out[3], HasSubstr("end=0x801B"));
    EXPECT_EQ(out[4], "keepalive: ok");
    // Nothing reached the folder outside the daemon's namespace.
    EXPECT_TRUE(fs::is_empty(small));
}

}  // namespace
