#include "session/SessionsMap.h"

#include <algorithm>
#include <exception>

#include "common/Log.h"

void SessionsMap::Update(const std::vector<SessionInfo>& records)
{
    std::lock_guard lock(m_mutex);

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

        if (record.active && record.agentPid > 0) {
            for (const auto& [token, callback] : m_callbacks) {
                try {
                    callback(record.agentPid);
                } catch (const std::exception& e) {
                    LOG_ERROR("Caught exception: {}", e.what());
                }
            }
        }
    }
}

std::pair<SessionsMap::Vid, SessionInfo> SessionsMap::FindActive() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [vid, info] : m_entries) {
        if (info.active && info.graphics == kGraphicsX11) {
            return {vid, info};
        }
    }
    return {kNoVid, SessionInfo{}};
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
