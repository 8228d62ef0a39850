#include "daemon/DaemonApp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <span>
#include <vector>

#include "BuildSettings.h"
#include "common/Log.h"
#include "common/NetworkInfo.h"
#include "common/Random.h"
#include "common/SecureString.h"
#include "common/SystemInfo.h"
#include "common/TagText.h"
#include "common/Version.h"
#include "comserver/ComServerFactory.h"
#include "common/SecretText.h"
#include "config/ConfigManager.h"
#include "common/DisableBaseAgentCommand.h"
#include "comserver/IComServer.h"
#include "common/RestartBaseAgentCommand.h"
#include "session/handshake/ServerIdentity.h"
#include "common/StopBaseAgentCommand.h"
#include "daemon/UdpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the foreground wait looks at the stop flag when the stop
// cannot wake it.
constexpr int kConsolePollMs = 200;

// The version the ComServer is told.
constexpr const char kReportedVersion[] = "0.00.48";


}  // namespace

DaemonApp::VerifyOutcome::~VerifyOutcome() {
    WipeSecret(serverPassword);
}

DaemonApp::DaemonApp(bool forceGateway, DaemonAppOptions options)
    : m_options(std::move(options)),
      m_forceGateway(forceGateway),
      m_configuredMaxBandwidth(ConfigManager::GetInstance().GetConfig().maxBandwidth),
      m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DaemonApp::~DaemonApp() {
    Stop();
    if (m_thread.joinable()) m_thread.join();
    m_helperChannel.reset();
    // Their listener threads call into the server manager: stop them first.
    std::unique_ptr<GatewayServer> gateway;
    {
        std::lock_guard lock(m_gatewayMutex);
        gateway = std::move(m_gatewayServer);
    }
    if (m_udpServer) m_udpServer->StopListener();
    if (gateway) gateway->StopListener();
    m_udpServer.reset();
    gateway.reset();
    WipeSecret(m_serverPassword);
}

bool DaemonApp::Start(bool daemonMode) {
    if (!m_servman.Start()) {
        LOG_ERROR("Error initializing Servman.");
        return false;
    }
    if (m_configuredMaxBandwidth != 0) m_servman.SetMaxBandwidth(m_configuredMaxBandwidth);
    if (!OpenHelperChannel()) {
        LOG_ERROR("Error connecting to helper.");
        return false;
    }
    if (daemonMode) {
        PeriodicTask();
        return true;
    }
    m_thread = std::thread([this] { PeriodicTask(); });
    LOG_INFO("Watiting thread={}", GetThreadId());
    WaitForConsole();
    Stop();
    if (m_thread.joinable()) m_thread.join();
    return true;
}

bool DaemonApp::OpenHelperChannel() {
    m_helperChannel = std::make_unique<HelperChannel>([this] { return m_servman.CountReadySessions(); },
                                                      m_options.helperChannel);
    return true;
}

void DaemonApp::Stop() {
    if (m_running.exchange(false)) LOG_INFO("Stopping the periodic task");
    if (m_stopFd.Valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stopFd.Get(), &one, sizeof(one));
    }
    std::lock_guard lock(m_wakeMutex);
    m_wake.notify_all();
}

void DaemonApp::WaitForConsole() {
    // Standard input is read directly (no shell): a line or the end of input
    // ends the wait, as does a stop from elsewhere.
    while (m_running) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_stopFd.Get(), POLLIN, 0}};
        const int rc = ::poll(fds, m_stopFd.Valid() ? 2 : 1, m_stopFd.Valid() ? -1 : kConsolePollMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            LOG_INFO("Standard input cannot be watched; stopping");
            return;
        }
        const pollfd& pfd = fds[0];
        if (rc == 0 || pfd.revents == 0) continue;
        if (pfd.revents & POLLNVAL) {
            LOG_INFO("Standard input is closed; stopping");
            return;
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            LOG_INFO("End of standard input; stopping");
            return;
        }
        if (c == '\n') {
            LOG_INFO("Line on standard input; stopping");
            return;
        }
    }
}

bool DaemonApp::WaitPass(std::chrono::milliseconds period, PendingCall* pending) {
    const auto deadline = Clock::now() + period;
    while (m_running) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        bool callDone = false;
        {
            std::unique_lock lock(m_wakeMutex);
            m_wake.wait_until(lock, deadline, [&] { return !m_running.load() || (pending && m_callDone); });
            callDone = m_callDone;
        }
        // The call has returned; its result follows at once.
        if (pending && callDone) {
            pending->result.wait();
            return true;
        }
    }
    return false;
}

void DaemonApp::PeriodicTask() {
    LOG_INFO("Starting Daemon periodic thread with id={}", GetThreadId());
    SetThreadName("VLMd-PerTask");
    m_verifyFailures = 0;
    m_ipPasses = 0;
    m_waitPasses = 0;
    PendingCall pending;
    while (m_running) {
        try {
            EnsureServerRunning();
            ProcessCurrentState(pending);
        } catch (const std::exception& e) {
            LOG_ERROR("Periodic task pass failed: {}", e.what());
        }
        if (pending.result.valid()) {
            if (WaitPass(m_options.period, &pending)) {
                const bool ok = TakeResult(pending);
                PeriodicTaskUpdate(pending, ok);
            }
        } else {
            WaitPass(m_options.period, nullptr);
        }
    }
    // The ComServer client watches m_running, so a call still in flight
    // gives up soon; wait for it here rather than in a destructor.
    if (pending.result.valid()) {
        pending.result.wait();
        TakeResult(pending);
    }
    LOG_INFO("Daemon periodic thread ended");
}

void DaemonApp::EnsureServerRunning() {
    if (!m_forceGateway && (!m_udpServer || !m_udpServer->IsRunning())) {
        if (m_udpServer) {
            LOG_DEBUG("Resetting {}", "UdpSocket");
            m_udpServer.reset();
        }
        m_udpServer = std::make_unique<UdpServer>(m_servman);
    }

    bool rebuild = false;
    std::unique_ptr<GatewayServer> old;
    {
        std::lock_guard lock(m_gatewayMutex);
        rebuild = !m_gatewayServer || !m_gatewayServer->IsRunning();
        if (rebuild) old = std::move(m_gatewayServer);
    }
    if (!rebuild) return;
    if (old) {
        LOG_DEBUG("Resetting {}", "GwServer");
        old.reset();
    }
    auto fresh = std::make_unique<GatewayServer>(m_servman, m_options.gatewayTimings);
    // The new server connects with what was last verified at once; the
    // verification below refreshes it.
    if (auto verified = GetVerifiedGateway()) {
        fresh->SetParameters(verified->gatewayIp, verified->serverId, verified->port, verified->altPort);
    }
    {
        std::lock_guard lock(m_gatewayMutex);
        m_gatewayServer = std::move(fresh);
    }
    ++m_generation;
    // A server rebuilt while verification waits out its back-off (one that
    // gave up waiting for usable parameters, say) must not cut the back-off
    // short; the retry verifies it in time.
    if (m_state.load() != ComServerState::RetryWait) m_state = ComServerState::Verify;
}

void DaemonApp::StartCall(PendingCall& pending, bool (DaemonApp::*call)()) {
    pending.state = m_state.load();
    pending.generation = m_generation;
    {
        std::lock_guard lock(m_wakeMutex);
        m_callDone = false;
    }
    pending.result = std::async(std::launch::async, [this, call] {
        // Wakes WaitPass, whatever way the call ends, so that it needs no
        // short slices to notice.
        struct Done {
            DaemonApp* app;
            ~Done() {
                std::lock_guard lock(app->m_wakeMutex);
                app->m_callDone = true;
                app->m_wake.notify_all();
            }
        } done{this};
        return (this->*call)();
    });
}

void DaemonApp::ProcessCurrentState(PendingCall& pending) {
    const bool idle = !pending.result.valid();
    switch (m_state.load()) {
        case ComServerState::Verify:
            if (idle) StartCall(pending, &DaemonApp::ComServerVerify);
            break;
        case ComServerState::InitialIpUpdate:
            if (idle) StartCall(pending, &DaemonApp::ComServerUpdateIp);
            break;
        case ComServerState::PeriodicIpUpdate:
            if (++m_ipPasses > m_ipUpdateInterval.load()) {
                LOG_INFO("Executed UpdateIp");
                if (idle) StartCall(pending, &DaemonApp::ComServerUpdateIp);
                m_ipPasses = 0;
            }
            break;
        case ComServerState::RetryWait:
            if (++m_waitPasses > m_retryDelay.load()) {
                m_state = ComServerState::Verify;
                m_waitPasses = 0;
            }
            break;
    }
}

bool DaemonApp::TakeResult(PendingCall& pending) {
    try {
        return pending.result.get();
    } catch (const std::exception& e) {
        LOG_ERROR("ComServer call failed: {}", e.what());
    } catch (...) {
        LOG_ERROR("ComServer call failed with an unknown error");
    }
    return false;
}

bool DaemonApp::VerifiedGatewayPortUsable() {
    const auto usable = [](uint32_t port) { return port >= 1 && port <= 65535; };
    std::lock_guard lock(m_outcomeMutex);
    if (!m_verifyOutcome) return true;
    // The ports the reply would put in force: its own, else those in force.
    const uint32_t port = m_verifyOutcome->gatewayTcpPort.value_or(m_gatewayTcpPort);
    const uint32_t altPort = m_verifyOutcome->gatewayTcpAltPort.value_or(m_gatewayTcpAltPort);
    if (usable(port) || usable(altPort)) return true;
    WipeSecret(m_verifyOutcome->serverPassword);
    m_verifyOutcome.reset();
    return false;
}

void DaemonApp::PeriodicTaskUpdate(const PendingCall& call, bool result) {
    const ComServerState state = m_state.load();
    if (call.generation != m_generation || call.state != state) {
        LOG_INFO("Result of a ComServer call made in state {} dropped: the state is now {}",
                 ComServerStateName(call.state), ComServerStateName(state));
        return;
    }
    switch (state) {
        case ComServerState::Verify:
            if (result && !VerifiedGatewayPortUsable()) {
                LOG_ERROR("Verification reply gives no usable gateway port; verification failed");
                result = false;
            }
            if (result) {
                ApplyVerifyOutcome();
                m_verifyFailures = 0;
                m_retryDelay = kInitialRetryDelay;
                m_state = ComServerState::InitialIpUpdate;
            } else if (++m_verifyFailures < kVerifyAttempts) {
                LOG_WARNING("Could not verify ComServer ... retrying");
            } else {
                LOG_ERROR("Could not connect to verify ComServer");
                RescheduleComServerAfterFail();
                m_verifyFailures = 0;
            }
            break;
        case ComServerState::InitialIpUpdate:
        case ComServerState::PeriodicIpUpdate:
            if (result) {
                m_state = ComServerState::PeriodicIpUpdate;
            } else {
                LOG_ERROR("Could not connect to update ip ComServer");
                RescheduleComServerAfterFail();
            }
            break;
        case ComServerState::RetryWait:
            break;
    }
}

void DaemonApp::RescheduleComServerAfterFail() {
    const uint64_t base = std::min(std::max(m_retryDelay.load(), m_minRetryInterval), kMaxRetryDelay);
    const uint64_t delay = std::min(base + RandomUInt64(0, base / 2), kMaxRetryDelay);
    m_retryDelay = delay;
    LOG_INFO("Rescheduling next verify ComServer in {} s", delay);
    m_waitPasses = 0;
    m_state = ComServerState::RetryWait;
}

std::unique_ptr<IComServer> DaemonApp::MakeRequest(ComServerOperation operation) {
    if (m_options.makeRequest) return m_options.makeRequest(operation, &m_running);
    const ConfigData& config = ConfigManager::GetInstance().GetConfig();
    ComServerFactory factory;
    return factory.Create(true, &m_running, config.installType, operation, config.useLocalEnv, "", "");
}

std::string DaemonApp::ServerPasswordFromReply(const std::string& reply, const std::string& serverUniqueId) {
    SecretText password;
    SecretText smp;
    if (FindTag(reply, "smp", smp.text)) {
        if (smp.text.size() <= kSmpSkip) {
            LOG_ERROR("The encrypted server password of the reply is too short");
            return {};
        }
        SecretText key;
        key.text = std::string(BuildSettings::VLM_SMP_KEY_PREFIX) + serverUniqueId +
                   std::string(BuildSettings::VLM_SMP_KEY_SUFFIX);
        SecretText decoded;
        decoded.text = DecryptString(
            std::span(reinterpret_cast<const uint8_t*>(key.text.data()), key.text.size()),
            std::string_view(smp.text).substr(kSmpSkip));
        if (!FindTag(decoded.text, "p", password.text)) {
            LOG_ERROR("The encrypted server password of the reply cannot be read");
            return {};
        }
    } else {
        FindTag(reply, "serverpasswd", password.text);
    }
    return password.text;
}

bool DaemonApp::ComServerVerify() {
    const ConfigData config = ConfigManager::GetInstance().GetConfig();
    std::unique_ptr<IComServer> request = MakeRequest(ComServerOperation::VerifyServer);
    if (!request) return false;

    request->AddParameter("ServerUniqueID", config.serverUniqueId);
    request->AddParameter("CustomerComputerName", config.serverName);
    request->AddParameter("CustomerComputerDomain", "");
    request->AddParameter("Suspended", "true");
    request->AddParameter("lang", config.language);
    request->AddParameter("Version", kReportedVersion);
    request->AddParameter("ServerPort", std::to_string(config.tcpServerPort));
    request->AddParameter("isMAC", "1");
    request->AddParameter("os", "linux");
    request->AddParameter("device_has_key", config.installType == InstallType::Ferrow ? "0" : "1");

    request->PrepareRequest();
    SecretText reply;
    if (!request->Connect(reply.text)) {
        LOG_ERROR("Failed to connect to verify server");
        return false;
    }

    VerifyOutcome outcome;
    std::string text;
    if (FindTag(reply.text, "serverid", text)) outcome.serverId = text;
    if (FindTag(reply.text, "gatewayip", text)) outcome.gatewayIp = text;
    uint32_t number = 0;
    if (FindInt(reply.text, "gatewaytcpport", number)) outcome.gatewayTcpPort = number;
    if (FindInt(reply.text, "maxsimultremotedesktopsessions", number)) outcome.maxSimulSessions = number;
    FindInt(reply.text, "perconngwbandwidth", outcome.perConnBandwidth);
    uint64_t interval = 0;
    if (FindInt(reply.text, "verify_server_min_retry_interval", interval)) outcome.minRetryInterval = interval;
    if (FindInt(reply.text, "gatewaytcpaltport", number)) outcome.gatewayTcpAltPort = number;

    outcome.serverPassword = ServerPasswordFromReply(reply.text, config.serverUniqueId);
    if (outcome.serverPassword.empty()) {
        LOG_ERROR("Verification reply holds no server password; verification failed");
        return false;
    }
    std::lock_guard lock(m_outcomeMutex);
    if (m_verifyOutcome) WipeSecret(m_verifyOutcome->serverPassword);
    m_verifyOutcome = outcome;
    return true;
}

void DaemonApp::ApplyVerifyOutcome() {
    VerifyOutcome outcome;
    {
        std::lock_guard lock(m_outcomeMutex);
        if (!m_verifyOutcome) return;
        outcome = *m_verifyOutcome;
        m_verifyOutcome.reset();
    }
    if (outcome.serverId) {
        m_serverId = *outcome.serverId;
        ServerIdentity::GetInstance().SetServerId(m_serverId);
    }
    if (outcome.gatewayIp) m_gatewayIp = *outcome.gatewayIp;
    if (outcome.gatewayTcpPort) m_gatewayTcpPort = *outcome.gatewayTcpPort;
    if (outcome.maxSimulSessions) m_maxSimulSessions = *outcome.maxSimulSessions;
    if (m_configuredMaxBandwidth == 0) m_servman.SetMaxBandwidth(outcome.perConnBandwidth);
    LOG_INFO("Verify parameters: m_gatewayIp: {}, m_gatewayTcpPort: {}, m_maxSimulSessions: {}, perconngwbandwidth: {}",
             m_gatewayIp, m_gatewayTcpPort, m_maxSimulSessions, outcome.perConnBandwidth);
    if (outcome.minRetryInterval) m_minRetryInterval = *outcome.minRetryInterval;
    if (outcome.gatewayTcpAltPort) m_gatewayTcpAltPort = *outcome.gatewayTcpAltPort;

    GatewayParameters parameters{m_gatewayIp, m_serverId, m_gatewayTcpPort, m_gatewayTcpAltPort};
    {
        std::lock_guard lock(m_gatewayMutex);
        if (m_gatewayServer) {
            m_gatewayServer->SetParameters(parameters.gatewayIp, parameters.serverId, parameters.port,
                                           parameters.altPort);
        }
    }
    {
        std::lock_guard lock(m_outcomeMutex);
        m_verifiedGateway = std::move(parameters);
    }

    WipeSecret(m_serverPassword);
    m_serverPassword = outcome.serverPassword;
    ServerIdentity::GetInstance().SetServerPassword(m_serverPassword);
}

std::optional<GatewayParameters> DaemonApp::GetVerifiedGateway() const {
    std::lock_guard lock(m_outcomeMutex);
    return m_verifiedGateway;
}

bool DaemonApp::ComServerUpdateIp() {
    const ConfigData config = ConfigManager::GetInstance().GetConfig();
    const NetworkInfo network;
    std::unique_ptr<IComServer> request = MakeRequest(ComServerOperation::UpdateIp);
    if (!request) return false;

    request->AddParameter("ServerUniqueID", config.serverUniqueId);
    request->AddParameter("onlinetime", "0");
    const std::vector<std::string>& addresses = network.GetIpAddresses();
    for (size_t i = 0; i < addresses.size(); ++i) {
        request->AddParameter("IPAddr" + std::to_string(i), addresses[i]);
    }
    request->AddParameter("IPCount", std::to_string(addresses.size()));
    request->AddParameter("lang", config.language);
    request->AddParameter("Version", kReportedVersion);
    request->AddParameter("macaddress_csv", network.GetMacCsvBase64());
    request->AddParameter("isMAC", "0");
    request->AddParameter("os", "linux");
    request->AddParameter("device_has_key", "1");

    request->PrepareRequest();
    std::string reply;
    if (!request->Connect(reply)) {
        LOG_ERROR("Failed to connect to update ip server");
        return false;
    }

    {
        std::lock_guard lock(m_gatewayMutex);
        if (m_gatewayServer) {
            LOG_INFO("Gateway connection state {}", m_gatewayServer->GetConnectionState());
            LOG_INFO("Gateway internal state {}", m_gatewayServer->GetConnectionAction());
        }
        LOG_INFO("Gateway server is running: {}", m_gatewayServer && m_gatewayServer->IsRunning());
    }

    std::string updated;
    FindTag(reply, "updated", updated);
    if (updated != "1") {
        LOG_ERROR("Response to UpdateIP: <updated> not found!");
        m_ipUpdateInterval = kDefaultIpUpdateInterval;
        return false;
    }

    uint64_t base = m_ipUpdateBaseInterval.load();
    if (FindInt(reply, "ip_update_interval", base)) {
        const uint64_t clamped = std::clamp(base, kMinIpUpdateInterval, kMaxIpUpdateInterval);
        if (clamped != base) {
            LOG_WARNING("ip_update_interval of {} s is outside {} .. {} s; using {} s", base, kMinIpUpdateInterval,
                        kMaxIpUpdateInterval, clamped);
        }
        base = clamped;
        m_ipUpdateBaseInterval = base;
    }
    const uint64_t spread = std::min(base / 10, std::numeric_limits<uint64_t>::max() - base);
    const uint64_t interval = RandomUInt64(base - base / 10, base + spread);
    m_ipUpdateInterval = interval;
    LOG_INFO("Next IP update scheduled in {} s", interval);

    bool restart = false;
    bool stop = false;
    bool disable = false;
    FindBool(reply, "restartservice", restart);
    FindBool(reply, "stopservice", stop);
    FindBool(reply, "disableservice", disable);
    if (restart) {
        LOG_INFO("Restart Base Agent");
        return RestartBaseAgentCommand().Execute();
    }
    if (stop) {
        LOG_INFO("Stop Base Agent");
        return StopBaseAgentCommand().Execute();
    }
    if (disable) {
        LOG_INFO("Disable Base Agent");
        return DisableBaseAgentCommand().Execute();
    }
    return true;
}
