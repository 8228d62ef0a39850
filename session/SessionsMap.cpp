#include "session/SessionsMap.h"

#include <algorithm>
#include <exception>

#include "common/Log.h"

void SessionsMap::Update(const std::vector<SessionInfo>& records)
{
    std::lock_guard lock(m_mutex);
    ++m_updates;
    const Entries before = m_entries;

    std::erase_if(m_entries, [&records](const auto& entry) {
        return std::none_of(records.begin(), records.end(),
                            [&entry](const SessionInfo& r) { return r.sid == entry.second.sid; });
    });

    for (const SessionInfo& record : records) {
        auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [&record](const auto& entry) { return entry.second.sid == record.sid; });
        if (found != m_entries.end()) {
            found->second = record;
        } else {
            // Keys are ordered, so the first gap in 1, 2, 3, ... is the lowest free VID.
            Vid vid = 1;
            for (const auto& entry : m_entries) {
                if (entry.first > vid) {
                    break;
                }
                if (entry.first == vid) {
                    ++vid;
                }
            }
            m_entries.emplace(vid, record);
        }
    }

    if (m_entries != before) {
        ++m_version;
    }

    // A session keeps the update it became active in while it stays active.
    std::erase_if(m_activeSince, [this](const auto& since) {
        return std::none_of(m_entries.begin(), m_entries.end(), [&since](const auto& entry) {
            return entry.second.sid == since.first && entry.second.active;
        });
    });
    for (const auto& [vid, info] : m_entries) {
        if (info.active) {
            m_activeSince.emplace(info.sid, m_updates);
        }
    }

    // Only the agent of an active X11 session is ever linked: an agent in a
    // session of another kind is none the daemon started, and would get the
    // technician's input.
    const auto chosen = FindActiveLocked(true);
    if (chosen != m_entries.end() && chosen->second.agentPid > 0) {
        for (const auto& [token, callback] : m_callbacks) {
            try {
                callback(chosen->second.agentPid);
            } catch (const std::exception& e) {
                LOG_ERROR("Caught exception: {}", e.what());
            }
        }
    }
}

SessionsMap::Entries::const_iterator SessionsMap::FindActiveLocked(bool x11Only) const
{
    auto chosen = m_entries.end();
    uint64_t chosenSince = 0;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (!it->second.active || (x11Only && it->second.graphics != kGraphicsX11)) {
            continue;
        }
        const auto since = m_activeSince.find(it->second.sid);
        const uint64_t activeSince = since == m_activeSince.end() ? 0 : since->second;
        if (chosen == m_entries.end() || activeSince > chosenSince) {
            chosen = it;
            chosenSince = activeSince;
        }
    }
    return chosen;
}

std::pair<SessionsMap::Vid, SessionInfo> SessionsMap::FindActive() const
{
    std::lock_guard lock(m_mutex);
    const auto chosen = FindActiveLocked(true);
    if (chosen == m_entries.end()) {
        return {kNoVid, SessionInfo{}};
    }
    return {chosen->first, chosen->second};
}

uint32_t SessionsMap::ActiveGraphics() const
{
    std::lock_guard lock(m_mutex);
    if (FindActiveLocked(true) != m_entries.end()) {
        return kGraphicsX11;
    }
    const auto latest = FindActiveLocked(false);
    return latest != m_entries.end() && latest->second.graphics == kGraphicsWayland ? kGraphicsWayland
                                                                                     : kGraphicsNone;
}

std::pair<SessionsMap::Vid, SessionInfo> SessionsMap::FindByAgentPid(int pid) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [vid, info] : m_entries) {
        if (info.agentPid == pid) {
            return {vid, info};
        }
    }
    return {kNoVid, SessionInfo{}};
}

SessionInfo SessionsMap::Get(Vid vid) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(vid);
    return it == m_entries.end() ? SessionInfo{} : it->second;
}

uint64_t SessionsMap::Version() const
{
    std::lock_guard lock(m_mutex);
    return m_version;
}

SessionsMap::Entries SessionsMap::GetAll() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

bool SessionsMap::Contains(Vid vid) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(vid);
}

std::string SessionsMap::GetSid(Vid vid) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(vid);
    return it == m_entries.end() ? std::string{} : it->second.sid;
}

SessionsMap::CallbackToken SessionsMap::SetChangeCallback(ChangeCallback callback)
{
    if (!callback) {
        return kNoToken;
    }
    std::lock_guard lock(m_mutex);
    CallbackToken token = m_nextToken++;
    m_callbacks.emplace(token, std::move(callback));
    return token;
}

void SessionsMap::ClearChangeCallback(CallbackToken token)
{
    std::lock_guard lock(m_mutex);
    m_callbacks.erase(token);
}
