/*
 * Feeds SessionsMap made-up lists of session records through Update and checks the outcome: how
 * sessions are numbered, which one is chosen as active, which agent pid the callbacks receive and
 * when the version moves. Rec makes the records, and Layout reduces the map to number and sid
 * pairs, so a whole layout compares in one step. Update takes the complete list, so a session left
 * out of it is gone. Several tests make more than one Update on the same map, and there the order
 * of the calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/SessionsMap.h"

namespace {

// The defaults describe an active X11 session without a known agent, so Rec("a") can be chosen by
// FindActive but gives the callbacks nothing to report.
SessionInfo Rec(const std::string& sid, bool active = true, uint32_t graphics = kGraphicsX11, int32_t pid = 0,
                const std::string& user = "user")
{
    // SessionInfo is filled by position, and its order differs from the parameters of Rec: user
    // stands before sid here. Both are passed as strings, so swapping them could compile
    // unnoticed.
    return SessionInfo{active, user, sid, graphics, pid};
}

// VID -> sid of every entry, in VID order.
std::vector<std::pair<SessionsMap::Vid, std::string>> Layout(const SessionsMap& map)
{
    std::vector<std::pair<SessionsMap::Vid, std::string>> out;
    // Nothing is sorted here: the order is the one in which GetAll iterates, and the comparisons
    // with a Layout_t literal depend on it.
    for (const auto& [vid, info] : map.GetAll()) {
        out.emplace_back(vid, info.sid);
    }
    return out;
}

using Layout_t = std::vector<std::pair<SessionsMap::Vid, std::string>>;

struct RefreshCase {
    const char* name;
    std::vector<std::vector<std::string>> refreshes;  // sids of each Update, in order
    Layout_t expected;
};

// Numbers freed by an Update are available to the new sessions of that same Update: in the second
// case b leaves and d arrives in one list, so d takes 2. In the third, {d, b} leaves 1 and 3 free;
// then x takes 1, y takes 3 and z, with no gap left, gets 5.
TEST(SessionsMapTest, VidsAreStableAndTheLowestFreeNumberIsReused)
{
    const std::vector<RefreshCase> cases = {
        {"first sessions get 1, 2, 3", {{"a", "b", "c"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
        {"a vanished session frees its VID for the next new one",
         {{"a", "b", "c"}, {"a", "c", "d"}},
         {{1, "a"}, {2, "d"}, {3, "c"}}},
        {"lowest gap first when two are free",
         {{"a", "b", "c", "d"}, {"d", "b"}, {"b", "d", "x", "y", "z"}},
         {{1, "x"}, {2, "b"}, {3, "y"}, {4, "d"}, {5, "z"}}},
        {"order of a later list does not renumber", {{"a", "b"}, {"b", "a"}}, {{1, "a"}, {2, "b"}}},
        {"an empty list clears the map", {{"a", "b"}, {}}, {}},
        {"numbering restarts at 1 after the map emptied", {{"a", "b"}, {}, {"c"}}, {{1, "c"}}},
        {"duplicate sids in one list make one entry", {{"a", "a", "b"}}, {{1, "a"}, {2, "b"}}},
    };
    for (const auto& c : cases) {
        SessionsMap map;
        for (const auto& sids : c.refreshes) {
            std::vector<SessionInfo> records;
            for (const auto& sid : sids) {
                records.push_back(Rec(sid));
            }
            map.Update(records);
        }
        EXPECT_EQ(Layout(map), c.expected) << c.name;
    }
}

TEST(SessionsMapTest, DuplicateSidKeepsTheSecondRecordsFields)
{
    SessionsMap map;
    map.Update({Rec("a", false, kGraphicsNone, 0, "first"), Rec("a", true, kGraphicsX11, 42, "second")});
    ASSERT_EQ(map.GetAll().size(), 1u);
    EXPECT_EQ(map.Get(1), Rec("a", true, kGraphicsX11, 42, "second"));
}

// The pid has to fall back from 10 to 0, so a 0 is stored like any other value and does not mean
// that the old agent is kept.
TEST(SessionsMapTest, UpdateOverwritesEveryFieldOfAKnownSession)
{
    SessionsMap map;
    map.Update({Rec("a", true, kGraphicsX11, 10, "alice")});
    map.Update({Rec("a", false, kGraphicsWayland, 0, "bob")});
    EXPECT_EQ(map.Get(1), Rec("a", false, kGraphicsWayland, 0, "bob"));
}

TEST(SessionsMapTest, FindActiveTakesAnActiveX11Session)
{
    struct Case {
        const char* name;
        std::vector<SessionInfo> records;
        SessionsMap::Vid vid;
    };
    const std::vector<Case> cases = {
        {"skips active Wayland and online X11",
         {Rec("w", true, kGraphicsWayland), Rec("o", false, kGraphicsX11), Rec("x", true, kGraphicsX11)},
         3},
        {"of two that became active together, the lower VID", {Rec("x1", true), Rec("x2", true)}, 1},
        {"none: only online and unknown graphics", {Rec("o", false), Rec("n", true, kGraphicsNone)}, 0},
        {"none: empty map", {}, 0},
    };
    for (const auto& c : cases) {
        SessionsMap map;
        map.Update(c.records);
        auto [vid, info] = map.FindActive();
        EXPECT_EQ(vid, c.vid) << c.name;
        if (vid == 0) {
            EXPECT_EQ(info, SessionInfo{}) << c.name;
        } else {
            // A new map numbers distinct sids 1, 2, 3 in list order, so number n belongs to
            // records[n - 1]. A case with a repeated sid would break this step.
            EXPECT_EQ(info, c.records[static_cast<size_t>(vid - 1)]) << c.name;
        }
    }
}

TEST(SessionsMapTest, FindByAgentPid)
{
    SessionsMap map;
    map.Update({Rec("a", true, kGraphicsX11, 100), Rec("b", false, kGraphicsX11, 0), Rec("c", true, kGraphicsX11, 0)});
    EXPECT_EQ(map.FindByAgentPid(100).first, 1);
    EXPECT_EQ(map.FindByAgentPid(100).second.sid, "a");
    // b and c both have pid 0, and the lower number, 2, is returned. A caller that looks up 0 can
    // therefore get a real session.
    EXPECT_EQ(map.FindByAgentPid(0).first, 2) << "0 finds the first session without an agent";
    auto [vid, info] = map.FindByAgentPid(555);
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(info, SessionInfo{});
}

TEST(SessionsMapTest, LookupsOfAnUnknownVidGiveEmptyResults)
{
    SessionsMap map;
    map.Update({Rec("a")});
    EXPECT_TRUE(map.Contains(1));
    EXPECT_EQ(map.GetSid(1), "a");
    for (SessionsMap::Vid vid : {0, 2, -1}) {
        EXPECT_FALSE(map.Contains(vid));
        EXPECT_EQ(map.Get(vid), SessionInfo{});
        EXPECT_EQ(map.GetSid(vid), "");
    }
}

TEST(SessionsMapTest, CallbacksLearnTheAgentOfTheChosenSessionOnEveryRefresh)
{
    SessionsMap map;
    std::vector<int> seen;
    map.SetChangeCallback([&seen](int pid) { seen.push_back(pid); });
    const std::vector<SessionInfo> records = {
        Rec("b", true, kGraphicsX11, 0),    // chosen, agent not known yet: nothing reported
        Rec("c", false, kGraphicsX11, 33),  // online only
        Rec("d", true, kGraphicsWayland, 44),
    };
    // b is the choice but its pid is 0, so there is nothing to report; 33 and 44 must not be
    // reported in its place, although both are known.
    map.Update(records);
    EXPECT_TRUE(seen.empty());
    map.Update({Rec("b", true, kGraphicsX11, 11), records[1], records[2]});
    EXPECT_EQ(seen, (std::vector<int>{11}));
    map.Update({Rec("b", true, kGraphicsX11, 11), records[1], records[2]});
    EXPECT_EQ(seen, (std::vector<int>{11, 11})) << "also when nothing changed";
}

// A desktop link is only ever told of an X11 session's agent: a process
// that calls itself an agent in a text or Wayland session (any user can run
// the program there) never gets the technician's input. The viewer learns
// what kind of session is active instead.
TEST(SessionsMapTest, WithoutAnActiveX11SessionNoAgentIsReportedAndTheKindIsTold)
{
    struct Case {
        const char* name;
        std::vector<SessionInfo> records;
        uint32_t graphics;
    };
    const std::vector<Case> cases = {
        {"Wayland desktop, agent in a tty session",
         {Rec("w", true, kGraphicsWayland, 0), Rec("t", true, kGraphicsNone, 55)},
         kGraphicsWayland},
        {"tty session only, with an agent", {Rec("t", true, kGraphicsNone, 55)}, kGraphicsNone},
        {"agent in the Wayland session itself", {Rec("w", true, kGraphicsWayland, 56)}, kGraphicsWayland},
        {"only an online X11 session with an agent", {Rec("x", false, kGraphicsX11, 57)}, kGraphicsNone},
        {"no session", {}, kGraphicsNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionsMap map;
        std::vector<int> seen;
        map.SetChangeCallback([&seen](int pid) { seen.push_back(pid); });
        map.Update(c.records);
        // The second call matters because callbacks also fire on refreshes without changes, so an
        // agent held back the first time could still be reported here.
        map.Update(c.records);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(map.ActiveGraphics(), c.graphics);
    }
    {
        SCOPED_TRACE("the Wayland session became active after the tty one");
        SessionsMap map;
        // The tty session holds 1 and the Wayland session 2, so taking the lowest active number
        // would answer kGraphicsNone. Once x is added, X11 is the answer although three sessions
        // are active.
        map.Update({Rec("t", true, kGraphicsNone, 58)});
        map.Update({Rec("t", true, kGraphicsNone, 58), Rec("w", true, kGraphicsWayland)});
        EXPECT_EQ(map.ActiveGraphics(), kGraphicsWayland);
        map.Update({Rec("t", true, kGraphicsNone, 58), Rec("w", true, kGraphicsWayland), Rec("x", true)});
        EXPECT_EQ(map.ActiveGraphics(), kGraphicsX11);
    }
}

// With two active X11 sessions the link follows the one that became
// active last, and stays with it however often the map is refreshed: the
// callbacks never alternate between the two agents.
TEST(SessionsMapTest, TwoActiveSessionsTheMostRecentlyActiveWinsWithoutFlapping)
{
    SessionsMap map;
    std::vector<int> seen;
    map.SetChangeCallback([&seen](int pid) { seen.push_back(pid); });
    map.Update({Rec("a", true, kGraphicsX11, 100), Rec("b", false, kGraphicsX11, 200)});
    EXPECT_EQ(map.FindActive().second.sid, "a");
    // b becomes active too, a stays active: b is the most recent.
    for (int refresh = 0; refresh < 5; ++refresh) {
        // The first pass turns b active; the later ones repeat that state and must not count as a
        // new activation of either session.
        map.Update({Rec("a", true, kGraphicsX11, 100), Rec("b", true, kGraphicsX11, 200)});
        EXPECT_EQ(map.FindActive().first, 2) << refresh;
        // The order of the records does not matter.
        map.Update({Rec("b", true, kGraphicsX11, 200), Rec("a", true, kGraphicsX11, 100)});
        EXPECT_EQ(map.FindActive().second.sid, "b") << refresh;
    }
    // One 100 from the first Update, then two updates in each of five passes make ten times 200.
    EXPECT_EQ(seen, (std::vector<int>{100, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200}));

    // a goes online and comes back: now a is the most recent.
    map.Update({Rec("a", false, kGraphicsX11, 100), Rec("b", true, kGraphicsX11, 200)});
    // The Update before made a inactive, which ended its old standing. Its return counts as a new
    // activation and puts it ahead of b, which stayed active throughout.
    map.Update({Rec("a", true, kGraphicsX11, 100), Rec("b", true, kGraphicsX11, 200)});
    EXPECT_EQ(map.FindActive().second.sid, "a");
    // b ends and a new session takes its VID: a stays the choice, as the
    // newcomer is not active.
    map.Update({Rec("a", true, kGraphicsX11, 100), Rec("n", false, kGraphicsX11, 300)});
    EXPECT_EQ(map.FindActive().second.sid, "a");
    // A session that comes and goes keeps no earlier standing.
    map.Update({Rec("a", true, kGraphicsX11, 100), Rec("n", true, kGraphicsX11, 300)});
    EXPECT_EQ(map.FindActive().second.sid, "n");
}

// Callbacks are held by token: SetChangeCallback adds one beside those already there, and an owner
// removes its own with the token it received.
TEST(SessionsMapTest, EachOwnerKeepsItsOwnCallback)
{
    SessionsMap map;
    std::vector<int> first, second;
    auto t1 = map.SetChangeCallback([&first](int pid) { first.push_back(pid); });
    auto t2 = map.SetChangeCallback([&second](int pid) { second.push_back(pid); });
    EXPECT_NE(t1, t2);
    // An empty function gets kNoToken, the same value that ClearChangeCallback takes below without
    // removing the second owner's callback.
    EXPECT_EQ(map.SetChangeCallback({}), SessionsMap::kNoToken);

    map.Update({Rec("a", true, kGraphicsX11, 7)});
    EXPECT_EQ(first, std::vector<int>{7}) << "a second owner must not steal the first one's callback";
    EXPECT_EQ(second, std::vector<int>{7});

    map.ClearChangeCallback(t1);  // the first owner ends: the second keeps hearing
    map.ClearChangeCallback(SessionsMap::kNoToken);
    map.Update({Rec("a", true, kGraphicsX11, 8)});
    EXPECT_EQ(first, std::vector<int>{7});
    EXPECT_EQ(second, (std::vector<int>{7, 8}));

    map.ClearChangeCallback(t2);
    map.Update({Rec("a", true, kGraphicsX11, 9)});
    EXPECT_EQ(second, (std::vector<int>{7, 8}));
}

TEST(SessionsMapTest, ACallbackThatThrowsDoesNotStopTheRefresh)
{
    SessionsMap map;
    std::vector<int> seen;
    map.SetChangeCallback([](int) { throw std::runtime_error("boom"); });
    map.SetChangeCallback([&seen](int pid) { seen.push_back(pid); });
    // The exception has to be caught within Update, or it would leave the test body and fail the
    // test. a and b become active together, so a, with the lower number, is chosen and 1 is
    // reported.
    map.Update({Rec("a", true, kGraphicsX11, 1), Rec("b", true, kGraphicsX11, 2)});
    EXPECT_EQ(seen, (std::vector<int>{1}));
    EXPECT_EQ(map.GetAll().size(), 2u);
}

}  // namespace

namespace {

// Whoever rebuilds what it derives from the map does so only when an
// update changed an entry, not on every refresh.
TEST(SessionsMapTest, TheVersionChangesWithTheEntriesOnly)
{
    struct Step {
        const char* name;
        std::vector<SessionInfo> records;
        // Whether this step differs from the one before. All steps run on one map, so moving or
        // removing a step alters what the next should expect.
        bool changes;
    };
    const std::vector<Step> steps = {
        {"first sessions", {Rec("a"), Rec("b", false)}, true},
        {"the same again", {Rec("a"), Rec("b", false)}, false},
        {"the same in another order", {Rec("b", false), Rec("a")}, false},
        {"an agent appears", {Rec("a", true, kGraphicsX11, 42), Rec("b", false)}, true},
        {"a session becomes active", {Rec("a", true, kGraphicsX11, 42), Rec("b")}, true},
        {"a session ends", {Rec("b")}, true},
        {"the last one ends", {}, true},
        {"still none", {}, false},
    };
    SessionsMap map;
    for (const Step& step : steps) {
        const uint64_t before = map.Version();
        map.Update(step.records);
        // The test asks just whether the version differs, so it may advance by any amount. Listing
        // the same sessions in another order must leave it alone.
        EXPECT_EQ(map.Version() != before, step.changes) << step.name;
    }
}

}  // namespace
