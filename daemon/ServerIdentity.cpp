#include "daemon/ServerIdentity.h"

#include <openssl/crypto.h>

namespace {

void Wipe(std::string& text)
{
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}

}  // namespace

ServerIdentity& ServerIdentity::GetInstance()
{
    static ServerIdentity instance;
    return instance;
}

ServerIdentity::~ServerIdentity()
{
    Wipe(m_serverPassword);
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
    Wipe(m_serverPassword);
    m_serverPassword.swap(copy);
}
