#include "daemon/SessionsWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "daemon/AgentsKeeper.h"
#include "daemon/SessionsTracker.h"
#include "session/SessionsMap.h"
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
        SessionsTracker::Settings{folder, 1h});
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

}  // namespace
