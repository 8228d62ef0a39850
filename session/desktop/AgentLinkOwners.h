#pragma once
// Which viewer session's link holds an agent's channels. An agent serves one
// daemon connection at a time, so two links that want the same agent take
// turns: the link of the newest viewer connection holds the channels, the
// older ones wait and get them back, newest first, when it leaves. Every
// link of the daemon registers here (one process-wide instance).
//
// Wake-ups run under this class's mutex: they must only set a flag and
// notify. No method waits.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class AgentLinkOwners {
public:
    using Token = uint64_t;
    using Wake = std::function<void()>;

    static AgentLinkOwners& Instance();

    // Registration order is the age rule: a later token is newer.
    Token Register(Wake wake);
    // Releases what the token held and wakes the links waiting for it.
    void Unregister(Token who);
    // The agent this link wants now (0: none). A holder of that agent whose
    // claim is older is woken to yield.
    void Want(Token who, int pid);
    // True, and the token holds the agent it wants, when no other link holds
    // it and no newer link wants it.
    bool TryHold(Token who);
    // True while the token holds an agent that a newer link wants.
    bool ShouldYield(Token who) const;
    // The token's channels are closed; the next waiting link is woken.
    void Release(Token who);

private:
    struct Claim {
        Wake wake;
        int pid = 0;
        bool holding = false;
    };
    void WakeWanting(int pid, Token except);

    mutable std::mutex m_mutex;
    std::map<Token, Claim> m_claims;
    Token m_next = 1;
};
