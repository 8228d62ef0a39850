#include "helper/UpdateCheck.h"

#include <exception>

#include "common/Log.h"
#include "common/TagText.h"
#include "config/ConfigManager.h"

namespace {

constexpr std::string_view kCmdOpen = "<cmd>";
constexpr std::string_view kCmdClose = "</cmd>";

}  // namespace

UpdateCheck::UpdateCheck(IComServerFactory& comServerFactory, ICommandFactory& commandFactory, IDaemonCom& daemonCom,
                         std::chrono::milliseconds waitInterval)
    : m_comServerFactory(comServerFactory),
      m_commandFactory(commandFactory),
      m_daemonCom(daemonCom),
      m_waitInterval(waitInterval)
{
}

UpdateCheck::~UpdateCheck()
{
    Stop();
}

bool UpdateCheck::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_running.load();
}

bool UpdateCheck::Start(bool runOnCallingThread)
{
    LOG_INFO("Starting monitoring thread for updates");
    if (runOnCallingThread) {
        Loop(false);
        return true;
    }
    std::lock_guard<std::mutex> threadLock(m_threadMutex);
    std::unique_lock<std::mutex> lock(m_stateMutex);
    if (m_running.load() || m_thread) {
        LOG_WARNING("Monitoring thread is already started");
        return false;
    }
    lock.unlock();
    {
        // A cancel without a running checker must not end the next one.
        std::lock_guard<std::mutex> waitLock(m_waitMutex);
        m_stop = false;
    }
    m_daemonCom.Resume();
    m_thread.emplace([this] { Loop(true); });
    lock.lock();
    if (!m_startCondition.wait_for(lock, kStartTimeout, [this] { return m_running.load(); })) {
        LOG_ERROR("Monitoring thread didn't start within timeout: {} ms", kStartTimeout.count());
        return false;
    }
    LOG_TRACE("Monitoring thread started within timeout: {} ms", kStartTimeout.count());
    return true;
}

void UpdateCheck::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stop = true;
    }
    m_waitCondition.notify_all();
    // A query blocked on a silent or absent daemon ends now.
    m_daemonCom.Interrupt();

    std::lock_guard<std::mutex> threadLock(m_threadMutex);
    if (m_thread) {
        if (m_thread->get_id() != std::this_thread::get_id() && m_thread->joinable()) {
            m_thread->join();
        }
        m_thread.reset();
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_running = false;
        }
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stop = false;
        m_daemonCom.Resume();
    }
    LOG_TRACE("Periodic operations stopped");
}

bool UpdateCheck::WaitFor(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return m_waitCondition.wait_for(lock, duration, [this] { return m_stop.load(); });
}

void UpdateCheck::Loop(bool ownThread)
{
    try {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_running = true;
        }
        m_startCondition.notify_all();

        std::chrono::milliseconds reconnectDelay = kFirstReconnectDelay;
        bool lastQueryFailed = false;
        for (;;) {
            if (m_stop.load()) {
                LOG_INFO("Stop signal received, ending wait loop");
                break;
            }
            if (m_daemonCom.GetAmountOfActiveSessions() < 0) {
                if (m_stop.load()) {
                    continue;
                }
                // The first loss reconnects at once; a link that keeps
                // failing (cannot be opened, or drops again at once) must
                // not turn into a busy loop.
                if (lastQueryFailed) {
                    if (WaitFor(reconnectDelay)) {
                        continue;
                    }
                    reconnectDelay = std::min(reconnectDelay * 2, kMaxReconnectDelay);
                }
                lastQueryFailed = true;
                if (m_daemonCom.Init()) {
                    LOG_INFO("Reconnecting with daemon.");
                } else {
                    LOG_INFO("Daemon reconnection failed.");
                }
                continue;
            }
            lastQueryFailed = false;
            reconnectDelay = kFirstReconnectDelay;
            LOG_INFO("Next periodic check will be performed after {} minute(s)",
                     std::chrono::duration_cast<std::chrono::minutes>(m_waitInterval).count());
            if (WaitFor(m_waitInterval)) {
                continue;
            }
            LOG_TRACE("Stop not set. Going to perform check operation");
            PerformCheck();
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
    }
    // The monitoring thread's flag is cleared by Stop, after the join.
    if (!ownThread) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_running = false;
    }
}

std::vector<std::string> UpdateCheck::SplitOrders(std::string_view cmds)
{
    std::vector<std::string> orders;
    size_t position = 0;
    for (;;) {
        const size_t open = cmds.find(kCmdOpen, position);
        if (open == std::string_view::npos) {
            break;
        }
        const size_t start = open + kCmdOpen.size();
        const size_t close = cmds.find(kCmdClose, start);
        if (close == std::string_view::npos) {
            break;
        }
        if (close > start) {
            orders.emplace_back(cmds.substr(start, close - start));
        }
        position = close + kCmdClose.size();
    }
    return orders;
}

bool UpdateCheck::PerformCheck()
{
    std::lock_guard<std::mutex> lock(m_checkMutex);
    try {
        return PerformCheckLocked();
    } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
        return false;
    }
}

void UpdateCheck::ReadPollingInterval(std::string_view reply)
{
    std::string text;
    std::uint64_t interval = 0;
    if (!FindTag(reply, "pooling_interval", text) || !FindInt(reply, "pooling_interval", interval)) {
        return;
    }
    if (interval > kMaxPollingInterval) {
        LOG_ERROR("Received polling interval {} ms is bigger than allowed maximum {} ms. Skip update of polling "
                  "interval.",
                  interval, kMaxPollingInterval);
    } else if (interval < kMinPollingInterval) {
        LOG_ERROR("Received polling interval {} ms is smaller than minimum allowed {} ms. Skip update of polling "
                  "interval.",
                  interval, kMinPollingInterval);
    } else {
        m_pollingInterval = interval;
        LOG_INFO("Polling interval updated to value: {} ms", interval);
    }
}

bool UpdateCheck::PerformCheckLocked()
{
    LOG_INFO("Performing update check");
    const ConfigData& config = ConfigManager::GetInstance().GetConfig();
    static const std::atomic<bool> keepRunning{true};
    auto request = m_comServerFactory.Create(false, &keepRunning, config.installType,
                                             ComServerOperation::UpdaterCheck, config.useLocalEnv, "", "");
    if (!request) {
        return false;
    }
    request->AddParameter("installid", config.installUniqueId);
    request->AddParameter("serveruniqueid", config.serverUniqueId);
    request->AddParameter("serverversion", config.version);
    request->AddParameter("P", config.platform);
    if (config.installType == InstallType::Ferrow) {
        request->AddParameter("I", "vq-vq");
    } else if (config.installType == InstallType::Qor) {
        request->AddParameter("I", "vq-jx");
    } else {
        LOG_INFO("Unknown installation type: {}", static_cast<int>(config.installType));
    }
    request->PrepareRequest();
    std::string reply;
    if (!request->Connect(reply)) {
        LOG_ERROR("Failed to connect to verify server");
        return false;
    }
    LOG_TRACE("Verify comserver response: {}", reply);
    std::uint64_t valid = 0;
    if (!FindInt(reply, "valid", valid) || valid == 0) {
        LOG_ERROR("Not valid response. <valid> tag is missing or has wrong value.");
        return false;
    }
    ReadPollingInterval(reply);

    std::string cmds;
    if (FindTag(reply, "cmds", cmds)) {
        LOG_TRACE("One or more commands received: {}", cmds);
        for (const std::string& order : SplitOrders(cmds)) {
            auto command = m_commandFactory.CreateCommand(order);
            if (!command) {
                continue;
            }
            LOG_INFO("Executing cmdStr: {}", command->ToString());
            if (command->Execute()) {
                LOG_INFO("Command execution succeeded");
            } else {
                LOG_ERROR("Command execution failed");
            }
        }
    }
    return true;
}
