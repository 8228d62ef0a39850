#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CLogger.h"
#include "common/CLoggerImpl.h"
#include "common/LevelNameTable.h"
#include "common/Log.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// 2024-05-03 14:02:07.045 UTC
constexpr int64_t kMay3At140207045 = 1714744927045;
constexpr int64_t kHourMs = 3600000;

class FakeClockLogger : public CLoggerImpl {
public:
    int64_t now = kMay3At140207045;
    int64_t NowMs() override { return now; }
};

void Write(CLoggerImpl& impl, int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Write(CLoggerImpl& impl, int level, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    impl.Write(level, format, function, args);
    va_end(args);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Pid() { return std::to_string(::getpid()); }

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_oldTz = tz;
        SetTz("UTC0");
    }
    void TearDown() override {
        if (m_hadTz) ::setenv("TZ", m_oldTz.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    static void SetTz(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    std::string Dir() const { return m_dir.string() + "/"; }

    TempDir m_tmp;
    const fs::path& m_dir = m_tmp.Path();
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(LoggerTest, LineFormatAndMessageShapes) {
    struct Case {
        const char* name;
        std::string message;
        std::string expectedTail;
    };
    const std::string longMessage(6000, 'x');
    const std::vector<Case> cases = {
        {"plain", "value 7", "value 7\n"},
        {"ends in newline", "done\n", "done\n"},
        {"empty", "", "\n"},
        {"cut at 5217", longMessage, std::string(5217, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClockLogger logger;
        logger.Init(Dir() + c.name, 0, CLoggerImpl::kFlagFile, "vlmdaemon");
        Write(logger, 3, "FindBool", "%s", c.message.c_str());
        std::string text = ReadAll(Dir() + c.name + "/vlmdaemon_20240503.log");
        EXPECT_EQ(text, "2024-05-03 14:02:07:045 {" + Pid() + "} [FindBool] (WARNING) - " + c.expectedTail);
    }
}

TEST_F(LoggerTest, PrintfArgumentsLevelNamesAndNullFunction) {
    FakeClockLogger logger;
    logger.Init(m_dir.string(), 0, CLoggerImpl::kFlagFile, "mod");
    EXPECT_EQ(logger.GetLogDir(), Dir());
    Write(logger, 0, "A", "n=%d s=%s", 42, "x");
    Write(logger, 5, nullptr, "crit");
    Write(logger, 9, "C", "out of range");
    std::string prefix = "2024-05-03 14:02:07:045 {" + Pid() + "} ";
    EXPECT_EQ(ReadAll(Dir() + "mod_20240503.log"),
              prefix + "[A] (TRACE) - n=42 s=x\n" + prefix + "[] (CRITICAL) - crit\n" + prefix +
                  "[C] (INFO) - out of range\n");
}

TEST_F(LoggerTest, ThresholdAppliesToFileAndConsole) {
    FakeClockLogger logger;
    logger.Init(m_dir.string(), 3, CLoggerImpl::kFlagConsole | CLoggerImpl::kFlagFile, "mod");
    ::testing::internal::CaptureStdout();
    Write(logger, 2, "F", "below");
    Write(logger, 3, "F", "at");
    Write(logger, 4, "F", "ends\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    // puts adds its own newline, so a message ending in one shows an empty line.
    EXPECT_EQ(out, "at\nends\n\n");
    std::string text = ReadAll(Dir() + "mod_20240503.log");
    EXPECT_EQ(text.find("below"), std::string::npos);
    EXPECT_NE(text.find("(WARNING) - at\n"), std::string::npos);
    EXPECT_NE(text.find("(ERROR) - ends\n"), std::string::npos);
    EXPECT_EQ(text.find("ends\n\n"), std::string::npos);
}

// The file changes when the UTC day changes and is named by the local date at
// that moment, so east of UTC the first hours of a local day still go to the
// previous file, and west of UTC the switch reopens the same local date.
TEST_F(LoggerTest, DaySwitchFollowsUtcDayAndLocalName) {
    struct Step {
        int64_t utcMs;
        const char* file;
        const char* time;
    };
    struct Case {
        const char* tz;
        std::vector<Step> steps;
    };
    const int64_t may3Midnight = 1714694400000;  // 2024-05-03 00:00 UTC
    const std::vector<Case> cases = {
        {"UTC0",
         {{may3Midnight + 23 * kHourMs, "m_20240503.log", "2024-05-03 23:00:00:000"},
          {may3Midnight + 24 * kHourMs, "m_20240504.log", "2024-05-04 00:00:00:000"}}},
        {"XXX-2",
         {{may3Midnight + 21 * kHourMs, "m_20240503.log", "2024-05-03 23:00:00:000"},
          {may3Midnight + 22 * kHourMs + kHourMs / 2, "m_20240503.log", "2024-05-04 00:30:00:000"},
          {may3Midnight + 24 * kHourMs + kHourMs / 6, "m_20240504.log", "2024-05-04 02:10:00:000"}}},
        {"XXX5",
         {{may3Midnight + 23 * kHourMs, "m_20240503.log", "2024-05-03 18:00:00:000"},
          {may3Midnight + 24 * kHourMs + kHourMs / 2, "m_20240503.log", "2024-05-03 19:30:00:000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        SetTz(c.tz);
        fs::path sub = m_dir / c.tz;
        FakeClockLogger logger;
        logger.Init(sub.string(), 0, CLoggerImpl::kFlagFile, "m");
        for (const auto& step : c.steps) {
            logger.now = step.utcMs;
            Write(logger, 2, "F", "at %s", step.time);
        }
        for (const auto& step : c.steps) {
            std::string text = ReadAll(sub / step.file);
            std::string line = std::string(step.time) + " {" + Pid() + "} [F] (INFO) - at " + step.time + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << step.file << " lacks " << line;
        }
    }
}

// A file that cannot be opened is retried by a later record, at most once a
// minute, instead of losing the rest of the day. A planted symbolic link is
// never followed.
TEST_F(LoggerTest, FailedOpenIsRetriedAfterAMinuteAndLinksAreNotFollowed) {
    fs::path target = m_dir / "target";
    { std::ofstream(target) << ""; }
    fs::path logPath = m_dir / "mod_20240503.log";
    fs::create_symlink(target, logPath);

    FakeClockLogger logger;
    logger.Init(m_dir.string(), 0, CLoggerImpl::kFlagConsole | CLoggerImpl::kFlagFile, "mod");
    ::testing::internal::CaptureStdout();
    Write(logger, 2, "F", "first");
    logger.now += 10000;
    Write(logger, 2, "F", "second");
    fs::remove(logPath);
    logger.now += 30000;
    Write(logger, 2, "F", "third");
    logger.now += 21000;
    Write(logger, 2, "F", "fourth");
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out,
              "first\nCould not open/create log file.\n"
              "second\nLog file is not open.\n"
              "third\nLog file is not open.\n"
              "fourth\n");
    EXPECT_EQ(ReadAll(target), "");
    std::string text = ReadAll(logPath);
    EXPECT_NE(text.find("(INFO) - fourth\n"), std::string::npos);
    EXPECT_EQ(text.find("third"), std::string::npos);
}

// A FIFO planted under the day file's name in a folder others can write must
// not stall the logger (and with it every thread that logs) until someone
// opens the FIFO for reading: the record is dropped like any failed open.
TEST_F(LoggerTest, PlantedFifoDoesNotBlockTheWriter) {
    fs::path logPath = m_dir / "mod_20240503.log";
    ASSERT_EQ(::mkfifo(logPath.c_str(), 0666), 0);
    FakeClockLogger logger;
    logger.Init(m_dir.string(), 0, CLoggerImpl::kFlagConsole | CLoggerImpl::kFlagFile, "mod");
    ::testing::internal::CaptureStdout();
    auto written = std::async(std::launch::async, [&logger] { Write(logger, 2, "F", "first"); });
    bool finished = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        // Release the blocked writer so the test can end.
        int fd = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        written.wait();
        if (fd >= 0) ::close(fd);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(finished) << "writing a record blocked on a FIFO";
    EXPECT_EQ(out, "first\nCould not open/create log file.\n");
}

// Other local users read none of it: an older, wider file is narrowed.
TEST_F(LoggerTest, FileModeIsSetWhateverTheUmaskOrPreviousMode) {
    for (const mode_t previous : {0600, 0664, 0666}) {
        SCOPED_TRACE(previous);
        fs::path logPath = m_dir / "mod_20240503.log";
        fs::remove(logPath);
        { std::ofstream(logPath) << "old\n"; }
        ::chmod(logPath.c_str(), previous);
        FakeClockLogger logger;
        logger.Init(m_dir.string(), 0, CLoggerImpl::kFlagFile, "mod");
        Write(logger, 2, "F", "new");
        struct stat st {};
        ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(ReadAll(logPath).rfind("old\n", 0), 0u) << "the file is appended to";
    }
}

TEST_F(LoggerTest, DirectoryHandlingOfInit) {
    {
        SCOPED_TRACE("a missing folder is created one level deep, with its trailing slash");
        FakeClockLogger logger;
        logger.Init((m_dir / "logs").string(), 0, CLoggerImpl::kFlagFile, "mod");
        EXPECT_EQ(logger.GetLogDir(), Dir() + "logs/");
        struct stat st {};
        ASSERT_EQ(::stat((m_dir / "logs").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0750u) << "closed to other users";
    }
    {
        SCOPED_TRACE("console only: no folder, no file, no log folder");
        FakeClockLogger logger;
        logger.Init((m_dir / "unused").string(), 0, CLoggerImpl::kFlagConsole, "mod");
        ::testing::internal::CaptureStdout();
        Write(logger, 2, "F", "shown");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown\n");
        EXPECT_EQ(logger.GetLogDir(), "");
        EXPECT_FALSE(fs::exists(m_dir / "unused"));
    }
    {
        SCOPED_TRACE("an empty folder is the working directory");
        fs::path old = fs::current_path();
        fs::current_path(m_dir);
        FakeClockLogger logger;
        logger.Init("", 0, CLoggerImpl::kFlagFile, "mod");
        Write(logger, 2, "F", "here");
        fs::current_path(old);
        EXPECT_EQ(logger.GetLogDir(), "./");
        EXPECT_NE(ReadAll(m_dir / "mod_20240503.log").find("here"), std::string::npos);
    }
    {
        SCOPED_TRACE("flags 0 leave logging off");
        FakeClockLogger logger;
        EXPECT_TRUE(logger.Init(m_dir.string(), 0, 0, "off"));
        Write(logger, 5, "F", "dropped");
        EXPECT_FALSE(fs::exists(m_dir / "off_20240503.log"));
    }
}

TEST(LevelNameTable, NamesNumbersAndFallback) {
    EXPECT_EQ(LevelNameTable().size(), 6u);
    EXPECT_EQ(LevelNameTable().begin()->first, "critical");
    const std::vector<std::pair<std::string, int>> names = {
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"error", 4}, {"critical", 5}};
    for (const auto& [name, number] : names) {
        int level = -1;
        EXPECT_TRUE(LevelFromName(name, level));
        EXPECT_EQ(level, number);
        EXPECT_EQ(LevelNameOf(number), name);
    }
    int level = 7;
    EXPECT_FALSE(LevelFromName("verbose", level));
    EXPECT_FALSE(LevelFromName("INFO", level));
    EXPECT_EQ(level, 7);
    EXPECT_EQ(LevelNameOf(6), "critical");
}

// The process-wide logger with spdlog's default logger bridged into it.
class GlobalLoggerTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        CLogger::Instance().Init(m_dir.string(), 0, CLoggerImpl::kFlagFile, "bridge");
    }
    void TearDown() override {
        CLogger::Instance().SetLevel(2);
        LoggerTest::TearDown();
    }
    std::string LogText() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            if (entry.path().filename().string().rfind("bridge_", 0) == 0) all += ReadAll(entry.path());
        }
        return all;
    }
};

TEST_F(GlobalLoggerTest, SpdlogAndPrintfRecordsShareTheFormat) {
    LOG_WARNING("value {} of {}", 5, "x");
    ::spdlog::default_logger_raw()->log(::spdlog::source_loc{"-", 1, "FromOff"}, ::spdlog::level::off, "off level");
    CLOG(4, "printf %d", __func__, 9);
    std::string text = LogText();
    EXPECT_NE(text.find("} [TestBody] (WARNING) - value 5 of x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("} [FromOff] (INFO) - off level\n"), std::string::npos) << text;
    EXPECT_NE(text.find("} [TestBody] (ERROR) - printf 9\n"), std::string::npos) << text;
}

TEST_F(GlobalLoggerTest, SetLevelReachesSpdlogAndLevelName) {
    CLogger::Instance().SetLevel(4);
    EXPECT_EQ(CLogger::Instance().GetLevel(), 4);
    EXPECT_EQ(CLogger::Instance().GetLevelName(), "error");
    EXPECT_EQ(::spdlog::default_logger_raw()->level(), ::spdlog::level::err);
    LOG_WARNING("hidden");
    LOG_ERROR("visible");
    std::string text = LogText();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("visible"), std::string::npos);
    CLogger::Instance().SetLevel(6);
    EXPECT_EQ(CLogger::Instance().GetLevelName(), "critical");
}

TEST_F(GlobalLoggerTest, ConcurrentRecordsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                if (i % 2) LOG_INFO("thread {} record {} {}", t, i, std::string(200, 'a' + t));
                else CLOG(2, "thread %d record %d %s", "Worker", t, i, std::string(200, 'a' + t).c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(LogText());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        size_t pos = line.find(") - thread ");
        ASSERT_NE(pos, std::string::npos) << line;
        int t = std::atoi(line.c_str() + pos + 11);
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, 'a' + t)) << line;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
