#pragma once
// The application object of vlmdaemon's normal mode. It owns the server
// manager, the UDP discovery server and the gateway server, and runs the
// periodic task: one pass a second that keeps the two servers alive and
// drives the ComServer state machine (verification, then periodic reports of
// the computer's addresses, whose replies may order a restart, stop or
// disabling of the daemon's own service).
//
// Threads: the periodic task runs on the caller of Start (daemon mode) or on
// m_thread (foreground); each ComServer call runs on a task thread of its
// own, at most one at a time. Everything the calls learn is handed to the
// periodic task, which alone applies it, so a call that started before the
// gateway server was rebuilt can never steer the new one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/IStoppable.h"
#include "common/UniqueFd.h"
#include "comserver/ComServerOperation.h"
#include "daemon/ComServerState.h"
#include "daemon/GatewayServer.h"
#include "daemon/HelperChannel.h"
#include "daemon/Servman.h"

class IComServer;
class UdpServer;

// What the gateway server needs to announce this computer.
struct GatewayParameters {
    std::string gatewayIp;
    std::string serverId;
    uint32_t port = 0;
    uint32_t altPort = 0;
};

// Seams for tests; the defaults are the daemon's own.
struct DaemonAppOptions {
    // Makes one ComServer request; empty: the ComServer client of the
    // configuration's install type and environment.
    using RequestMaker = std::function<std::unique_ptr<IComServer>(ComServerOperation, const std::atomic<bool>*)>;

    std::chrono::milliseconds period{1000};
    RequestMaker makeRequest;
    GatewayTimings gatewayTimings;
    // The channel vlmhelper connects to; in-process tests name their own.
    std::string helperChannel = kHelperChannelName;
};

class DaemonApp : public IStoppable {
public:
    explicit DaemonApp(bool forceGateway, DaemonAppOptions options = {});
    ~DaemonApp() override;
    DaemonApp(const DaemonApp&) = delete;
    DaemonApp& operator=(const DaemonApp&) = delete;

    // Starts the server manager, then runs the periodic task: on this thread
    // in daemon mode, else on a thread of its own while this one waits for a
    // line or the end of input on standard input. False when the server
    // manager cannot start; otherwise true once the task has ended.
    bool Start(bool daemonMode);
    // Ends the periodic task soon (also its wait for standard input). Safe
    // from any thread and more than once; Start's caller does the joining.
    void Stop() override;

    // One verification at the ComServer. True only when the reply was
    // received and yielded a server password; the values it read wait for
    // the periodic task to apply them.
    virtual bool ComServerVerify();
    // One report of the computer's addresses; carries out the service order
    // of the reply. True when the ComServer confirmed the report and the
    // order, if any, ran.
    virtual bool ComServerUpdateIp();
    // Grows the retry delay (up to kMaxRetryDelay) and enters RetryWait.
    virtual void RescheduleComServerAfterFail();

    ComServerState GetState() const { return m_state.load(); }
    uint64_t GetRetryDelay() const { return m_retryDelay.load(); }
    uint64_t GetIpUpdateInterval() const { return m_ipUpdateInterval.load(); }
    // The gateway parameters of the last accepted verification.
    std::optional<GatewayParameters> GetVerifiedGateway() const;
    Servman& GetServman() { return m_servman; }

    // The wait before the first verification retry, in passes.
    static constexpr uint64_t kInitialRetryDelay = 10;
    // No retry wait grows beyond an hour of passes.
    static constexpr uint64_t kMaxRetryDelay = 3600;
    // Verifications that fail in a row before the retry delay applies.
    static constexpr uint64_t kVerifyAttempts = 4;
    static constexpr uint64_t kDefaultIpUpdateInterval = 300;
    // The ComServer's ip_update_interval is taken within these bounds.
    static constexpr uint64_t kMinIpUpdateInterval = 60;
    static constexpr uint64_t kMaxIpUpdateInterval = 86400;
    static constexpr uint32_t kDefaultGatewayAltPort = 3377;
    static constexpr uint32_t kDefaultMaxSimulSessions = 4;
    // Characters in front of the encrypted server password proper.
    static constexpr size_t kSmpSkip = 16;

    // The server password carried by a verification reply: "smp" decoded
    // with the key built from `serverUniqueId`, else "serverpasswd". Empty
    // when the reply holds none that can be read.
    static std::string ServerPasswordFromReply(const std::string& reply, const std::string& serverUniqueId);

private:
    // The values of one accepted verification reply.
    struct VerifyOutcome {
        VerifyOutcome() = default;
        VerifyOutcome(const VerifyOutcome&) = default;
        VerifyOutcome& operator=(const VerifyOutcome&) = default;
        // Wipes the password.
        ~VerifyOutcome();

        std::optional<std::string> serverId;
        std::optional<std::string> gatewayIp;
        std::optional<uint32_t> gatewayTcpPort;
        std::optional<uint32_t> gatewayTcpAltPort;
        std::optional<uint32_t> maxSimulSessions;
        std::optional<uint64_t> minRetryInterval;
        uint32_t perConnBandwidth = 0;
        std::string serverPassword;
    };
    // The ComServer call in flight and what it was started for.
    struct PendingCall {
        std::future<bool> result;
        ComServerState state = ComServerState::Verify;
        uint64_t generation = 0;
    };

    // Starts serving vlmhelper's session-count question. A channel that
    // cannot be opened ends only that service (logged by the channel), so
    // this never fails the start.
    bool OpenHelperChannel();
    void PeriodicTask();
    void EnsureServerRunning();
    void ProcessCurrentState(PendingCall& pending);
    void StartCall(PendingCall& pending, bool (DaemonApp::*call)());
    // The call's result; an exception inside the call is a failed call.
    bool TakeResult(PendingCall& pending);
    void PeriodicTaskUpdate(const PendingCall& call, bool result);
    // False (dropping the outcome) when the verification outcome waiting to
    // be applied leaves neither gateway port in 1..65535: the gateway server
    // would wait for ever for parameters it can use.
    bool VerifiedGatewayPortUsable();
    void ApplyVerifyOutcome();
    // Waits up to `period` or until Stop; with `pending`, also until its
    // result is there. True when the result is there.
    bool WaitPass(std::chrono::milliseconds period, PendingCall* pending);
    // Foreground: until a line or end of standard input, or Stop.
    void WaitForConsole();
    std::unique_ptr<IComServer> MakeRequest(ComServerOperation operation);

    // Declared first: the UDP and gateway servers call into it until they
    // are destroyed.
    Servman m_servman;
    DaemonAppOptions m_options;

    std::string m_serverId;
    std::string m_serverPassword;
    std::string m_gatewayIp;
    uint32_t m_gatewayTcpPort = 0;
    uint32_t m_gatewayTcpAltPort = kDefaultGatewayAltPort;
    uint32_t m_maxSimulSessions = kDefaultMaxSimulSessions;
    std::atomic<bool> m_running{true};
    std::atomic<uint64_t> m_ipUpdateInterval{kDefaultIpUpdateInterval};
    std::atomic<uint64_t> m_ipUpdateBaseInterval{kDefaultIpUpdateInterval};
    std::atomic<ComServerState> m_state{ComServerState::Verify};
    std::thread m_thread;
    uint64_t m_verifyFailures = 0;
    uint64_t m_minRetryInterval = 0;
    std::atomic<uint64_t> m_retryDelay{kInitialRetryDelay};
    const bool m_forceGateway;
    // The bandwidth given by the maxbw option (0: take the ComServer's).
    const uint32_t m_configuredMaxBandwidth;

    // Passes counted by the periodic task.
    uint64_t m_ipPasses = 0;
    uint64_t m_waitPasses = 0;
    // Bumped whenever the gateway server is rebuilt; a call's result counts
    // only in the generation that started it.
    uint64_t m_generation = 0;

    mutable std::mutex m_outcomeMutex;
    std::optional<VerifyOutcome> m_verifyOutcome;
    std::optional<GatewayParameters> m_verifiedGateway;

    // Replaced only by the periodic task; read by the IP-report task.
    mutable std::mutex m_gatewayMutex;
    std::unique_ptr<GatewayServer> m_gatewayServer;
    std::unique_ptr<UdpServer> m_udpServer;

    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    // Set under m_wakeMutex when the pending call has returned.
    bool m_callDone = false;
    // Readable from the first Stop on, so that the foreground wait for
    // standard input sleeps without a time-out.
    UniqueFd m_stopFd;  // eventfd

    // Last: it asks the server manager for its count until it is destroyed.
    std::unique_ptr<HelperChannel> m_helperChannel;
};
