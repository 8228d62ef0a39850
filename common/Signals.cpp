#include "common/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/IStoppable.h"
#include "common/Log.h"

namespace {

class SignalRegistry {
public:
    static SignalRegistry& Instance() {
        // Never destroyed: the dispatch thread may still read it during exit.
        static SignalRegistry* const registry = new SignalRegistry;
        return *registry;
    }

    void Add(IStoppable* stoppable) {
        std::lock_guard lock(m_mutex);
        m_stoppables.push_back(stoppable);
    }

    void SetCallback(std::function<void()> callback) {
        std::lock_guard lock(m_mutex);
        m_usr1Callback = std::move(callback);
    }

    std::vector<IStoppable*> Stoppables() {
        std::lock_guard lock(m_mutex);
        return m_stoppables;
    }

    std::function<void()> Callback() {
        std::lock_guard lock(m_mutex);
        return m_usr1Callback;
    }

private:
    std::mutex m_mutex;
    std::vector<IStoppable*> m_stoppables;
    std::function<void()> m_usr1Callback;
};

// Self-pipe between the handlers and the dispatch thread. The descriptors
// live for the rest of the process.
int g_signalPipe[2] = {-1, -1};

extern "C" void RecordSignal(int signalNumber) {
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A pipe holds thousands of pending signals; should it ever be full the
    // dispatcher is already awake and far behind.
    ssize_t written;
    do {
        written = ::write(g_signalPipe[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
    errno = savedErrno;
}

void DispatchLoop() {
    constexpr size_t kBatch = 64;
    unsigned char buffer[kBatch];
    for (;;) {
        ssize_t n = ::read(g_signalPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_ERROR("Signal dispatch ended: {}", n < 0 ? std::strerror(errno) : "pipe closed");
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            try {
                HandleSignal(buffer[i]);
            } catch (const std::exception& e) {
                LOG_ERROR("Caught exception: {}", e.what());
            } catch (...) {
                LOG_ERROR("Caught exception: unknown");
            }
        }
    }
}

bool StartDispatcher() {
    static const bool started = [] {
        if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
            LOG_ERROR("Cannot create the signal pipe: {}", std::strerror(errno));
            return false;
        }
        ::fcntl(g_signalPipe[1], F_SETFL, ::fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
        try {
            std::thread(DispatchLoop).detach();
        } catch (const std::exception& e) {
            LOG_ERROR("Cannot start the signal dispatch thread: {}", e.what());
            return false;
        }
        return true;
    }();
    return started;
}

bool InstallHandler(int signalNumber) {
    if (!StartDispatcher()) return false;
    struct sigaction action {};
    action.sa_handler = RecordSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

}  // namespace

void AddStoppable(IStoppable* stoppable) { SignalRegistry::Instance().Add(stoppable); }

void SetUsr1Callback(std::function<void()> callback) noexcept {
    try {
        SignalRegistry::Instance().SetCallback(std::move(callback));
    } catch (...) {
        // Only a failed lock can land here; the old callback stays.
    }
}

namespace {

// The signals that ask a program to stop.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : kStopSignals) sigaddset(&set, signalNumber);
    return set;
}

}  // namespace

void HoldStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RegisterSignals() {
    for (int signalNumber : kStopSignals) {
        if (!InstallHandler(signalNumber)) LOG_ERROR("cannot handle {}", SignalName(signalNumber));
    }
    // A stop that came while held is handled now.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void RegisterSigPipeAndUser() {
    for (int signalNumber : {SIGPIPE, SIGUSR1}) {
        if (!InstallHandler(signalNumber)) LOG_ERROR("cannot handle {}", SignalName(signalNumber));
    }
}

const char* SignalName(int signalNumber) {
    switch (signalNumber) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGUSR1: return "SIGUSR1";
        case SIGPIPE: return "SIGPIPE";
        case SIGTERM: return "SIGTERM";
        default: return "?";
    }
}

void HandleSignal(int signalNumber) {
    auto& registry = SignalRegistry::Instance();
    switch (signalNumber) {
        case SIGHUP: LOG_WARNING("Caught SIGHUP"); break;
        case SIGINT: LOG_WARNING("Caught SIGINT"); break;
        case SIGPIPE: LOG_WARNING("Caught SIGPIPE"); break;
        case SIGUSR1: {
            LOG_DEBUG("Caught SIGUSR1");
            if (auto callback = registry.Callback()) callback();
            break;
        }
        case SIGTERM: {
            LOG_WARNING("Caught SIGTERM");
            for (IStoppable* stoppable : registry.Stoppables()) stoppable->Stop();
            break;
        }
        default: LOG_ERROR("Caught wrong signal: {}", signalNumber); break;
    }
    LOG_TRACE("Done handling {}", SignalName(signalNumber));
}
