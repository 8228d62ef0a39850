// The update-check loop and one check, against in-process fakes of the
// ComServer, the command factory and the daemon link.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "config/ConfigManager.h"
#include "helper/UpdateCheck.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

struct SharedLog {
    std::mutex mutex;
    std::vector<std::string> entries;
    void Add(std::string entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

class FakeComServer : public IComServer {
public:
    FakeComServer(std::string reply, bool ok, std::vector<std::string>& params)
        : m_reply(std::move(reply)), m_ok(ok), m_params(params)
    {
    }
    bool Connect(std::string& reply) override
    {
        reply = m_reply;
        return m_ok;
    }
    void PrepareRequest() override {}
    void AddParameter(std::string_view name, std::string_view value) override
    {
        m_params.push_back(std::string(name) + "=" + std::string(value));
    }
    void AddRawParameter(std::string_view) override {}
    bool InitConnection() override { return true; }
    bool Request(const std::vector<std::string>&, HttpReply&) override { return true; }
    bool Request(const std::string&, const std::string&, HttpReply&) override { return true; }

private:
    std::string m_reply;
    bool m_ok;
    std::vector<std::string>& m_params;
};

class FakeComServerFactory : public IComServerFactory {
public:
    std::unique_ptr<IComServer> Create(bool, const std::atomic<bool>*, InstallType, ComServerOperation operation,
                                       bool, const std::string&, const std::string&) override
    {
        ++requests;
        lastOperation = operation;
        params.clear();
        return std::make_unique<FakeComServer>(reply, ok, params);
    }
    std::string reply = "<valid>1</valid>";
    bool ok = true;
    std::atomic<int> requests{0};
    ComServerOperation lastOperation = ComServerOperation::RegisterComputer;
    std::vector<std::string> params;
};

class RecordingCommand : public ICommand {
public:
    RecordingCommand(std::string name, bool result, SharedLog& log) : m_name(std::move(name)), m_result(result), m_log(log) {}
    bool Execute() override
    {
        m_log.Add(m_name);
        return m_result;
    }
    std::string ToString() const override { return m_name + " Command"; }

private:
    std::string m_name;
    bool m_result;
    SharedLog& m_log;
};

// Orders are "<action>NAME</action>"; "FAIL..." fails, "REFUSE" makes none.
class FakeCommandFactory : public ICommandFactory {
public:
    std::shared_ptr<ICommand> CreateCommand(std::string_view order) override
    {
        std::string text(order);
        const size_t start = text.find("<action>") + 8;
        const std::string name = text.substr(start, text.find("</action>") - start);
        if (name == "REFUSE") {
            return nullptr;
        }
        return std::make_shared<RecordingCommand>(name, name.rfind("FAIL", 0) != 0, executed);
    }
    SharedLog executed;
};

// Answers from a script: each query takes the next count (-1: link lost);
// when the script is empty it answers 0. Init results likewise.
class FakeDaemonCom : public IDaemonCom {
public:
    bool Init() override
    {
        ++inits;
        std::lock_guard<std::mutex> lock(mutex);
        if (initResults.empty()) {
            return true;
        }
        const bool result = initResults.front();
        initResults.pop_front();
        return result;
    }
    std::int32_t GetAmountOfActiveSessions() override
    {
        ++queries;
        std::lock_guard<std::mutex> lock(mutex);
        if (counts.empty()) {
            return 0;
        }
        const int count = counts.front();
        counts.pop_front();
        return count;
    }
    void Interrupt() override { ++interrupts; }
    void Resume() override { ++resumes; }

    std::mutex mutex;
    std::deque<int> counts;
    std::deque<bool> initResults;
    std::atomic<int> inits{0};
    std::atomic<int> queries{0};
    std::atomic<int> interrupts{0};
    std::atomic<int> resumes{0};
};

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ConfigData& config = ConfigManager::GetInstance().GetConfig();
        config.installType = InstallType::Ferrow;
        config.installUniqueId = "install-1";
        config.serverUniqueId = "a-b-eu-c-d-e";
        config.version = "0.00.48";
        config.platform = "deb";
    }
    FakeComServerFactory comServer;
    FakeCommandFactory commands;
    FakeDaemonCom daemon;
};

}  // namespace

TEST_F(UpdateCheckTest, RequestCarriesTheInstallationValues)
{
    struct Case {
        InstallType type;
        const char* i;
    } cases[] = {{InstallType::Ferrow, "I=vq-vq"}, {InstallType::Qor, "I=vq-jx"}, {InstallType::Corvel, nullptr},
                 {InstallType::Velmora, nullptr}};
    for (const Case& c : cases) {
        ConfigManager::GetInstance().GetConfig().installType = c.type;
        LogCapture log;
        UpdateCheck check(comServer, commands, daemon);
        EXPECT_TRUE(check.PerformCheck());
        EXPECT_EQ(comServer.lastOperation, ComServerOperation::UpdaterCheck);
        std::vector<std::string> expected = {"installid=install-1", "serveruniqueid=a-b-eu-c-d-e",
                                             "serverversion=0.00.48", "P=deb"};
        if (c.i != nullptr) {
            expected.push_back(c.i);
        } else {
            EXPECT_TRUE(log.Contains("Unknown installation type: " + std::to_string(static_cast<int>(c.type))));
        }
        EXPECT_EQ(comServer.params, expected);
    }
}

TEST_F(UpdateCheckTest, OrdersRunInDocumentOrderOnlyForAValidReply)
{
    struct Case {
        std::string reply;
        bool ok;
        bool result;
        std::vector<std::string> executed;
    } cases[] = {
        {"<valid>1</valid><cmds><cmd><action>RESTART</action></cmd><cmd><action>REBOOT</action></cmd></cmds>", true,
         true, {"RESTART", "REBOOT"}},
        // An empty order, a refused one and a failing one do not stop the rest.
        {"<valid>1</valid><cmds><cmd></cmd><cmd><action>REFUSE</action></cmd><cmd><action>FAIL1</action></cmd>"
         "<cmd><action>STOP</action></cmd></cmds>",
         true, true, {"FAIL1", "STOP"}},
        {"<valid>0</valid><cmds><cmd><action>RESTART</action></cmd></cmds>", true, false, {}},
        {"<cmds><cmd><action>RESTART</action></cmd></cmds>", true, false, {}},
        {"<valid>1</valid><cmds><cmd><action>RESTART</action></cmd></cmds>", false, false, {}},
    };
    for (const Case& c : cases) {
        FakeCommandFactory factory;
        comServer.reply = c.reply;
        comServer.ok = c.ok;
        UpdateCheck check(comServer, factory, daemon);
        EXPECT_EQ(check.PerformCheck(), c.result) << c.reply;
        EXPECT_EQ(factory.executed.Get(), c.executed) << c.reply;
    }
}

TEST_F(UpdateCheckTest, PollingIntervalBounds)
{
    struct Case {
        const char* value;
        std::uint64_t stored;
        const char* log;
    } cases[] = {
        {"600000", 600000, "Polling interval updated to value: 600000 ms"},
        {"300000", 300000, "Polling interval updated to value: 300000 ms"},
        {"259200000", 259200000, "Polling interval updated to value: 259200000 ms"},
        {"299999", UpdateCheck::kInitialPollingInterval,
         "Received polling interval 299999 ms is smaller than minimum allowed 300000 ms. Skip update of polling "
         "interval."},
        {"259200001", UpdateCheck::kInitialPollingInterval,
         "Received polling interval 259200001 ms is bigger than allowed maximum 259200000 ms. Skip update of "
         "polling interval."},
        {"soon", UpdateCheck::kInitialPollingInterval, nullptr},
    };
    for (const Case& c : cases) {
        comServer.reply = std::string("<valid>1</valid><pooling_interval>") + c.value + "</pooling_interval>";
        LogCapture log;
        UpdateCheck check(comServer, commands, daemon);
        EXPECT_TRUE(check.PerformCheck());
        EXPECT_EQ(check.PollingInterval(), c.stored) << c.value;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log)) << c.value;
        }
    }
}

TEST_F(UpdateCheckTest, LoopQueriesWaitsChecksAndKeepsItsOwnWait)
{
    comServer.reply = "<valid>1</valid><pooling_interval>600000</pooling_interval>"
                      "<cmds><cmd><action>RESTART</action></cmd></cmds>";
    UpdateCheck check(comServer, commands, daemon, 50ms);
    ASSERT_TRUE(check.Start(false));
    ASSERT_TRUE(WaitUntil([&] { return commands.executed.Get().size() >= 2; }));
    check.Stop();
    // The accepted polling interval never changes the wait.
    EXPECT_EQ(check.PollingInterval(), 600000u);
    EXPECT_GE(daemon.queries.load(), 2);
    EXPECT_EQ(daemon.inits.load(), 0);
}

TEST_F(UpdateCheckTest, LostDaemonLinkReconnectsBeforeWaiting)
{
    daemon.counts = {-1, -1, 3};
    UpdateCheck check(comServer, commands, daemon, 1h);
    ASSERT_TRUE(check.Start(false));
    ASSERT_TRUE(WaitUntil([&] { return daemon.queries.load() >= 3; }));
    EXPECT_EQ(daemon.inits.load(), 2);
    EXPECT_EQ(comServer.requests.load(), 0);
    check.Stop();
}

TEST_F(UpdateCheckTest, FailingReconnectBacksOff)
{
    daemon.counts = {-1, -1, -1, -1, -1, -1, -1, -1};
    daemon.initResults = {false, false, false, false, false, false, false, false};
    UpdateCheck check(comServer, commands, daemon, 1h);
    ASSERT_TRUE(check.Start(false));
    ASSERT_TRUE(WaitUntil([&] { return daemon.inits.load() >= 2; }));
    // 1 s after the first failure, 2 s after the second: no third attempt
    // within a second of the second.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(daemon.inits.load(), 2);
    const auto before = std::chrono::steady_clock::now();
    check.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(UpdateCheckTest, LinkThatDropsAgainAtOnceBacksOffToo)
{
    daemon.counts = std::deque<int>(20, -1);
    UpdateCheck check(comServer, commands, daemon, 1h);
    ASSERT_TRUE(check.Start(false));
    ASSERT_TRUE(WaitUntil([&] { return daemon.inits.load() >= 2; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(daemon.inits.load(), 2);
    check.Stop();
}

TEST_F(UpdateCheckTest, StopWakesTheWaitAtOnceAndStartWorksAgain)
{
    LogCapture log;
    UpdateCheck check(comServer, commands, daemon, 1h);
    ASSERT_TRUE(check.Start(false));
    EXPECT_FALSE(check.Start(false));
    EXPECT_TRUE(log.Contains("Monitoring thread is already started"));
    ASSERT_TRUE(WaitUntil([&] { return daemon.queries.load() >= 1; }));
    const auto before = std::chrono::steady_clock::now();
    check.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(comServer.requests.load(), 0);
    EXPECT_GE(daemon.interrupts.load(), 1);
    EXPECT_FALSE(check.IsRunning());

    ASSERT_TRUE(check.Start(false));
    ASSERT_TRUE(WaitUntil([&] { return daemon.queries.load() >= 2; }));
    check.Stop();
}

TEST_F(UpdateCheckTest, StopOnAnotherThreadEndsTheLoopOnTheCallingThread)
{
    UpdateCheck check(comServer, commands, daemon, 1h);
    std::thread stopper([&] {
        WaitUntil([&] { return daemon.queries.load() >= 1; });
        check.Stop();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(check.Start(true));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    stopper.join();
    EXPECT_EQ(comServer.requests.load(), 0);
}

TEST(HelperUpdateCheckOrders, SplitOrders)
{
    EXPECT_EQ(UpdateCheck::SplitOrders("<cmd>a</cmd>x<cmd></cmd><cmd>b</cmd><cmd>c"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(UpdateCheck::SplitOrders("").empty());
}
