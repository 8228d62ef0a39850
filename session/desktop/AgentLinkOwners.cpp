#include "session/desktop/AgentLinkOwners.h"

AgentLinkOwners& AgentLinkOwners::Instance() {
    static AgentLinkOwners owners;
    return owners;
}

AgentLinkOwners::Token AgentLinkOwners::Register(Wake wake) {
    std::lock_guard lock(m_mutex);
    const Token token = m_next++;
    m_claims[token].wake = std::move(wake);
    return token;
}

void AgentLinkOwners::Unregister(Token who) {
    std::lock_guard lock(m_mutex);
    const auto it = m_claims.find(who);
    if (it == m_claims.end()) {
        return;
    }
    const int pid = it->second.pid;
    m_claims.erase(it);
    WakeWanting(pid, who);
}

void AgentLinkOwners::Want(Token who, int pid) {
    std::lock_guard lock(m_mutex);
    const auto it = m_claims.find(who);
    if (it == m_claims.end() || it->second.pid == pid) {
        return;
    }
    const int previous = it->second.pid;
    it->second.pid = pid;
    // The present holder of the new agent may have to yield; the links
    // waiting for the old one may be next.
    WakeWanting(pid, who);
    WakeWanting(previous, who);
}

bool AgentLinkOwners::TryHold(Token who) {
    std::lock_guard lock(m_mutex);
    const auto it = m_claims.find(who);
    if (it == m_claims.end() || it->second.pid <= 0) {
        return false;
    }
    for (const auto& [token, claim] : m_claims) {
        if (token != who && claim.pid == it->second.pid && (claim.holding || token > who)) {
            return false;
        }
    }
    it->second.holding = true;
    return true;
}

bool AgentLinkOwners::ShouldYield(Token who) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_claims.find(who);
    if (it == m_claims.end() || !it->second.holding) {
        return false;
    }
    for (auto later = std::next(it); later != m_claims.end(); ++later) {
        if (later->second.pid == it->second.pid) {
            return true;
        }
    }
    return false;
}

void AgentLinkOwners::Release(Token who) {
    std::lock_guard lock(m_mutex);
    const auto it = m_claims.find(who);
    if (it == m_claims.end() || !it->second.holding) {
        return;
    }
    it->second.holding = false;
    WakeWanting(it->second.pid, who);
}

void AgentLinkOwners::WakeWanting(int pid, Token except) {
    if (pid <= 0) {
        return;
    }
    for (const auto& [token, claim] : m_claims) {
        if (token != except && claim.pid == pid && claim.wake) {
            claim.wake();
        }
    }
}
