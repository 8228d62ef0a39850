#pragma once
// The user sessions of the computer by view id (VID), the small number a
// viewer uses to pick a session. VIDs start at 1; VID 0 means "no session".
//
// Owners that want to learn agent process ids register a change callback
// and get a token; each owner removes only its own callback. Callbacks run
// on the thread that calls Update, with the map's mutex held: they must not
// block for long nor call into the map.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/SessionInfo.h"

class SessionsMap {
public:
    using Vid = int64_t;
    using ChangeCallback = std::function<void(int)>;
    using CallbackToken = uint64_t;
    using Entries = std::map<Vid, SessionInfo>;

    static constexpr Vid kNoVid = 0;
    static constexpr CallbackToken kNoToken = 0;

    // Replaces the entries from a fresh list: sessions keep their VID,
    // vanished ones free theirs, new ones take the lowest free VID; then
    // every callback learns the agent of the session FindActive picks, when
    // it has one. Without an active X11 session no callback is called.
    void Update(const std::vector<SessionInfo>& records);

    // The active X11 session the desktop link follows: of several, the one
    // that became active last (of those that became active in the same
    // update, the lowest VID), so that the choice only changes when the
    // sessions do.
    std::pair<Vid, SessionInfo> FindActive() const;
    // kGraphicsX11 when there is an active X11 session; otherwise the type
    // of the most recently active session (kGraphicsWayland or
    // kGraphicsNone), for the viewer's "no X11 desktop" answer.
    uint32_t ActiveGraphics() const;
    // First session in VID order whose agent is `pid` (0 finds the first
    // session without an agent).
    std::pair<Vid, SessionInfo> FindByAgentPid(int pid) const;
    SessionInfo Get(Vid vid) const;
    Entries GetAll() const;
    bool Contains(Vid vid) const;
    std::string GetSid(Vid vid) const;
    // Changes whenever an update changes the entries, and only then.
    uint64_t Version() const;

    // Adds a callback; an empty function is not stored and gives kNoToken.
    CallbackToken SetChangeCallback(ChangeCallback callback);
    // Removes the callback of this token; after it returns the callback is
    // not running and never runs again.
    void ClearChangeCallback(CallbackToken token);

private:
    // The most recently active X11 session, or with !x11Only the most
    // recently active session of any kind.
    Entries::const_iterator FindActiveLocked(bool x11Only) const;

    mutable std::mutex m_mutex;
    Entries m_entries;
    // The update in which each active session became active, by session id.
    std::map<std::string, uint64_t> m_activeSince;
    uint64_t m_updates = 0;
    uint64_t m_version = 0;
    std::map<CallbackToken, ChangeCallback> m_callbacks;
    CallbackToken m_nextToken = 1;
};
