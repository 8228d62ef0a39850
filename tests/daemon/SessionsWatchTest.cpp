#include "daemon/SessionsWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "daemon/AgentsKeeper.h"
#include "daemon/SessionsTracker.h"
#include "session/SessionsMap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// As logind writes a session's file: a temporary one renamed into place.
// Written beside the folder and moved in, so that the folder sees one
// event: a pass between the writing and the move would be a second pass.
void WriteSessionFile(const fs::path& folder, const std::string& name) {
    const fs::path temporary = folder.parent_path() / (".tmp-" + name);
    std::ofstream(temporary) << "STATE=active\n";
    fs::rename(temporary, folder / name);
}

// The thread's settings in these tests: `folder` watched, and a fallback
// refresh that never comes within a test.
SessionsTracker::Settings TrackerSettings(const fs::path& folder) {
    SessionsTracker::Settings settings;
    settings.watchedFolder = folder;
    settings.fallbackRefresh = 1h;
    return settings;
}

// The folder may be missing at first and may go and come back: the watch
// follows it down from the nearest folder above that exists, and every
// move counts as a change.
TEST(SessionsWatchTest, ChangesAreSeenAlsoWhenTheFolderComesLater) {
    TempDir dir;
    const fs::path folder = dir.Path() / "run" / "systemd" / "sessions";
    SessionsWatch watch(folder);
    ASSERT_GE(watch.Fd(), 0);
    EXPECT_TRUE(watch.TakeChanges()) << "the first look always counts";
    EXPECT_FALSE(watch.TakeChanges());
    EXPECT_FALSE(watch.WatchesFolder());

    fs::create_directories(folder);
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_TRUE(watch.WatchesFolder());
    EXPECT_FALSE(watch.TakeChanges());

    WriteSessionFile(folder, "c2");
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_FALSE(watch.TakeChanges());
    fs::remove(folder / "c2");
    EXPECT_TRUE(watch.TakeChanges());

    fs::remove_all(dir.Path() / "run");
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_FALSE(watch.WatchesFolder());
    EXPECT_FALSE(watch.TakeChanges());
    fs::create_directories(folder);
    EXPECT_TRUE(watch.TakeChanges());
    EXPECT_TRUE(watch.WatchesFolder());
    WriteSessionFile(folder, "c3");
    EXPECT_TRUE(watch.TakeChanges());
}

// The sessions thread passes once at its start, again when the folder
// changes or an agent it knows ends, and not while nothing changes.
TEST(SessionsWatchTest, TheSessionsThreadPassesOnChangesOnly) {
    TempDir dir;
    const fs::path folder = dir.Path() / "sessions";
    fs::create_directories(folder);
    LoginctlFixture loginctl;
    SessionsMap map;
    AgentsKeeper keeper(map, AgentsKeeper::Settings{dir.Path() / "vlmagent", dir.Path() / "proc"});
    std::map<int, std::string> published{{1, "x"}};
    std::mutex mutex;
    SessionsTracker tracker(
        keeper,
        [&](std::map<int, std::string> agents) {
            std::lock_guard<std::mutex> lock(mutex);
            published = std::move(agents);
        },
        TrackerSettings(folder));
    auto listings = [&] {
        const auto calls = loginctl.Calls();
        return std::count(calls.begin(), calls.end(), "loginctl --no-legend");
    };
    tracker.Start();
    ASSERT_TRUE(WaitUntil([&] { return tracker.Passes() >= 1; }, 10s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(published.empty());
    }
    EXPECT_EQ(listings(), 1);

    loginctl.SetSessions({{"c2", "1000", "alice", "active", "tty"}});
    WriteSessionFile(folder, "c2");
    ASSERT_TRUE(WaitUntil([&] { return map.GetAll().size() == 1; }, 10s));
    EXPECT_EQ(map.GetAll().begin()->second.sid, "c2");
    // The pass fills the map before it counts itself: counted only once
    // it is over, so that its own end is not taken for a later pass.
    ASSERT_TRUE(WaitUntil([&] { return tracker.Passes() >= 2; }, 10s));
    const unsigned passes = tracker.Passes();
    const auto asked = listings();

    // Nothing changes: nothing is asked.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tracker.Passes(), passes);
    EXPECT_EQ(listings(), asked);

    // The session ends with an empty table: the map follows.
    loginctl.SetSessions({});
    fs::remove(folder / "c2");
    ASSERT_TRUE(WaitUntil([&] { return map.GetAll().empty(); }, 10s));
    tracker.Stop();
}

// inotify works but no watch can be set (ENOSPC: the user's watches are
// used up): the thread must not wait for the fallback refresh, it looks
// every second, and says once why.
TEST(SessionsWatchTest, WithoutAWatchTheSessionsThreadLooksEverySecond) {
    TempDir dir;
    const fs::path folder = dir.Path() / "sessions";
    fs::create_directories(folder);
    const auto noWatch = [](int, const char*, uint32_t) {
        errno = ENOSPC;
        return -1;
    };
    {
        SessionsWatch watch(folder, noWatch);
        EXPECT_GE(watch.Fd(), 0);
        EXPECT_FALSE(watch.Watching());
        EXPECT_TRUE(watch.TakeChanges());
        EXPECT_TRUE(watch.TakeChanges()) << "without a watch every look may have a change";
    }
    EXPECT_TRUE(SessionsWatch(folder).Watching());

    LogCapture log;
    LoginctlFixture loginctl;
    SessionsMap map;
    AgentsKeeper keeper(map, AgentsKeeper::Settings{dir.Path() / "vlmagent", dir.Path() / "proc"});
    SessionsTracker::Settings settings = TrackerSettings(folder);
    settings.addWatch = noWatch;
    SessionsTracker tracker(keeper, [](auto) {}, settings);
    tracker.Start();
    ASSERT_TRUE(WaitUntil([&] { return tracker.Passes() >= 1; }, 10s));
    // No event tells of it: only a regular look finds it.
    loginctl.SetSessions({{"c2", "1000", "alice", "active", "tty"}});
    EXPECT_TRUE(WaitUntil([&] { return map.GetAll().size() == 1; }, 10s)) << "waited for the fallback refresh";
    const unsigned passes = tracker.Passes();
    ASSERT_TRUE(WaitUntil([&] { return tracker.Passes() >= passes + 2; }, 10s));
    tracker.Stop();
    const auto messages = log.Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Cannot watch ", 0) == 0; }),
              1);
}

// logind does not answer and loginctl hangs: the thread's stop ends the
// command at once rather than after its deadline, and asks nothing more.
TEST(SessionsWatchTest, AStopDoesNotWaitForAHungLoginctl) {
    TempDir dir;
    const fs::path folder = dir.Path() / "sessions";
    fs::create_directories(folder);
    LoginctlFixture loginctl;
    loginctl.SetHanging();
    SessionsMap map;
    AgentsKeeper keeper(map, AgentsKeeper::Settings{dir.Path() / "vlmagent", dir.Path() / "proc"});
    SessionsTracker tracker(keeper, [](auto) {}, TrackerSettings(folder));
    tracker.Start();
    const auto listings = [&] {
        const auto calls = loginctl.Calls();
        return std::count(calls.begin(), calls.end(), "loginctl --no-legend");
    };
    ASSERT_TRUE(WaitUntil([&] { return listings() >= 1; }, 10s));
    auto stopping = std::async(std::launch::async, [&] { tracker.Stop(); });
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready) << "the stop waited for loginctl";
    stopping.get();
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(loginctl.Calls().size(), 1u) << "nothing was asked after the stop";
}

}  // namespace
