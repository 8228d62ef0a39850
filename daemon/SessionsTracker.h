#pragma once
// The thread "VLMd-Sessions" that runs the agent keeping and the sessions
// map refresh when something changed, never on a timer of its own while
// nothing does: when logind's session folder changes (SessionsWatch), when
// an agent it knows ends (a pidfd of each), when the keeper says a pass is
// due (a stopping agent's grace, a session still waiting for its agent,
// loginctl failing), and every fallbackRefresh in case a notification was
// missed. Each pass hands the serving agents to `publish`.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/UniqueFd.h"
#include "daemon/SessionsWatch.h"

class AgentsKeeper;

class SessionsTracker {
public:
    using Publish = std::function<void(std::map<int, std::string>)>;

    static constexpr std::chrono::milliseconds kFallbackRefresh{300000};

    struct Settings {
        std::filesystem::path watchedFolder = SessionsWatch::kDefaultFolder;
        std::chrono::milliseconds fallbackRefresh = kFallbackRefresh;
        SessionsWatch::AddWatch addWatch{};  // empty: inotify_add_watch
    };

    SessionsTracker(AgentsKeeper& keeper, Publish publish, Settings settings);
    SessionsTracker(AgentsKeeper& keeper, Publish publish) : SessionsTracker(keeper, std::move(publish), Settings{}) {}
    ~SessionsTracker();
    SessionsTracker(const SessionsTracker&) = delete;
    SessionsTracker& operator=(const SessionsTracker&) = delete;

    void Start();
    // Wakes the thread and joins it; the keeper is then free for its owner.
    void Stop();
    // Passes run so far (tests and the benchmark's log).
    unsigned Passes() const { return m_passes.load(); }

private:
    void Run();
    void Pass();
    // One pidfd for each agent the keeper knows; those that ended are left
    // out until the keeper forgets them. True when one had ended already.
    bool FollowAgents();

    AgentsKeeper& m_keeper;
    Publish m_publish;
    Settings m_settings;
    UniqueFd m_wake;  // eventfd
    std::atomic<bool> m_running{false};
    std::atomic<unsigned> m_passes{0};
    std::thread m_thread;
    // Thread only.
    std::map<int, UniqueFd> m_agentFds;
    std::set<int> m_ended;
    bool m_pidfdsWork = true;
};
