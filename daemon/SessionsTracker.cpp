#include "daemon/SessionsTracker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "common/Log.h"
#include "common/SystemInfo.h"
#include "daemon/AgentsKeeper.h"

namespace {

using Clock = std::chrono::steady_clock;

int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

SessionsTracker::SessionsTracker(AgentsKeeper& keeper, Publish publish, Settings settings)
    : m_keeper(keeper),
      m_publish(std::move(publish)),
      m_settings(std::move(settings)),
      m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SessionsTracker::~SessionsTracker() {
    Stop();
}

void SessionsTracker::Start() {
    if (m_thread.joinable()) {
        return;
    }
    m_running = true;
    // A stop need not wait for a loginctl that hangs, nor for the rest of
    // a pass's commands.
    m_keeper.SetKeepGoing([this] { return m_running.load(); });
    m_thread = std::thread(&SessionsTracker::Run, this);
}

void SessionsTracker::Stop() {
    m_running = false;
    if (m_wake.Valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake.Get(), &one, sizeof(one));
    }
    if (m_thread.joinable()) {
        m_thread.join();
        m_keeper.SetKeepGoing({});
    }
}

void SessionsTracker::Pass() {
    auto agents = m_keeper.AgentsKeeping();
    m_keeper.UpdateSessionsMap(agents);
    m_publish(std::move(agents));
    ++m_passes;
}

bool SessionsTracker::FollowAgents() {
    const std::set<int>& known = m_keeper.KnownAgents();
    std::erase_if(m_agentFds, [&known](const auto& entry) { return known.count(entry.first) == 0; });
    std::erase_if(m_ended, [&known](int pid) { return known.count(pid) == 0; });
    if (!m_pidfdsWork) {
        return false;
    }
    bool ended = false;
    for (const int pid : known) {
        if (m_agentFds.count(pid) != 0 || m_ended.count(pid) != 0) {
            continue;
        }
        UniqueFd fd(OpenPidFd(pid));
        if (fd.Valid()) {
            m_agentFds.emplace(pid, std::move(fd));
        } else if (errno == ESRCH) {
            // Already gone: the next pass sees it.
            m_ended.insert(pid);
            ended = true;
        } else {
            LOG_WARNING("Cannot follow the agents' ends (pidfd_open: errno {}); they are looked at regularly.", errno);
            m_pidfdsWork = false;
            m_agentFds.clear();
            return ended;
        }
    }
    return ended;
}

void SessionsTracker::Run() {
    SetThreadName("VLMd-Sessions");
    SessionsWatch watch(m_settings.watchedFolder, m_settings.addWatch);
    auto fallbackAt = Clock::now() + m_settings.fallbackRefresh;
    bool passNow = true;
    while (m_running) {
        try {
            const auto now = Clock::now();
            const bool timeForFallback = now >= fallbackAt;
            if (watch.TakeChanges() || timeForFallback) {
                m_keeper.ForgetSessions();
                fallbackAt = now + m_settings.fallbackRefresh;
                passNow = true;
            }
            const auto due = m_keeper.NextPassDue();
            if (passNow || (due && *due <= now)) {
                passNow = false;
                Pass();
            }
            passNow = FollowAgents();
        } catch (const std::exception& e) {
            LOG_ERROR("Keeping the sessions and agents failed: {}", e.what());
        }

        auto wakeAt = passNow ? Clock::now() : fallbackAt;
        if (const auto due = m_keeper.NextPassDue(); due && *due < wakeAt) {
            wakeAt = *due;
        }
        // Without a watch on the folder, or without pidfds, changes are
        // looked for as often as an agent must start after its session.
        if (!watch.Watching() || !m_pidfdsWork) {
            wakeAt = std::min(wakeAt, Clock::now() + AgentsKeeper::kRefreshInterval);
        }
        std::vector<pollfd> fds;
        fds.push_back({m_wake.Get(), POLLIN, 0});
        fds.push_back({watch.Fd(), POLLIN, 0});
        std::vector<int> pids;
        for (const auto& [pid, fd] : m_agentFds) {
            fds.push_back({fd.Get(), POLLIN, 0});
            pids.push_back(pid);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        const int timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60 * 60 * 1000));
        if (poll(fds.data(), fds.size(), timeout) <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(m_wake.Get(), &count, sizeof(count));
        }
        for (size_t i = 0; i < pids.size(); ++i) {
            if (fds[i + 2].revents != 0) {
                // An agent ended: a pidfd stays readable, so it goes.
                LOG_DEBUG("Agent {} has exited.", pids[i]);
                m_agentFds.erase(pids[i]);
                m_ended.insert(pids[i]);
                passNow = true;
            }
        }
    }
}
