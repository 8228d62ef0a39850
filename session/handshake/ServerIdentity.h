#pragma once
// The server id and server password of the last verification at the
// ComServer. Written by the verification task, read by the viewer sessions'
// threads; every access holds the mutex and getters hand out copies, so a
// reader never sees half of an update.

#include <mutex>
#include <string>

class ServerIdentity {
public:
    static ServerIdentity& GetInstance();

    ServerIdentity() = default;
    ~ServerIdentity();
    ServerIdentity(const ServerIdentity&) = delete;
    ServerIdentity& operator=(const ServerIdentity&) = delete;

    std::string GetServerId() const;
    std::string GetServerPassword() const;
    void SetServerId(const std::string& serverId);
    // The old password is wiped before it is released.
    void SetServerPassword(const std::string& serverPassword);

private:
    mutable std::mutex m_mutex;
    std::string m_serverId;
    std::string m_serverPassword;
};
