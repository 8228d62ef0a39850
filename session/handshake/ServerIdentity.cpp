#include "session/handshake/ServerIdentity.h"

#include <openssl/crypto.h>

#include "common/SecretText.h"

ServerIdentity& ServerIdentity::GetInstance()
{
    static ServerIdentity instance;
    return instance;
}

ServerIdentity::~ServerIdentity()
{
    WipeSecret(m_serverPassword);
}

std::string ServerIdentity::GetServerId() const
{
    std::lock_guard lock(m_mutex);
    return m_serverId;
}

std::string ServerIdentity::GetServerPassword() const
{
    std::lock_guard lock(m_mutex);
    return m_serverPassword;
}

void ServerIdentity::SetServerId(const std::string& serverId)
{
    std::lock_guard lock(m_mutex);
    m_serverId = serverId;
}

void ServerIdentity::SetServerPassword(const std::string& serverPassword)
{
    std::string copy = serverPassword;
    std::lock_guard lock(m_mutex);
    WipeSecret(m_serverPassword);
    m_serverPassword.swap(copy);
}
