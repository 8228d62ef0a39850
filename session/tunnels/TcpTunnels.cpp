#include "session/tunnels/TcpTunnels.h"

#include <algorithm>
#include <utility>

#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/PacketType.h"

TcpTunnels::TcpTunnels(SessionSink sink) : m_sink(std::move(sink)) {}

TcpTunnels::~TcpTunnels() {
    StopAll();
}

size_t TcpTunnels::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tunnels.size();
}

void TcpTunnels::ReapLocked() {
    for (auto it = m_tunnels.begin(); it != m_tunnels.end();) {
        if ((*it)->IsFinished()) {
            (*it)->Stop();  // joins a thread that has ended
            it = m_tunnels.erase(it);
        } else {
            ++it;
        }
    }
}

bool TcpTunnels::AddAndStart(std::unique_ptr<TcpTunnelConnection> connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReapLocked();
    if (m_tunnels.size() >= kMaxTunnels) {
        return false;
    }
    m_tunnels.push_back(std::move(connection));
    m_tunnels.back()->Start();
    return true;
}

std::vector<std::unique_ptr<TcpTunnelConnection>>::iterator TcpTunnels::FindLocked(const std::string& id) {
    return std::find_if(m_tunnels.begin(), m_tunnels.end(),
                        [&](const auto& tunnel) { return tunnel->GetMagicId() == id; });
}

void TcpTunnels::Write(const std::string& id, std::span<const uint8_t> data) {
    std::unique_ptr<TcpTunnelConnection> failed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ReapLocked();
        auto it = FindLocked(id);
        if (it == m_tunnels.end() || data.empty()) {
            return;
        }
        int error = 0;
        if ((*it)->Write(data.data(), data.size(), error)) {
            return;
        }
        LOG_INFO("Port Forward - Writing Error code: {}", error);
        LOG_ERROR("Connection {} will be destroyed", LogSafe(id));
        if ((*it)->ClaimCloseReport()) {
            SendClosed(id);
        }
        (*it)->Stop();
        failed = std::move(*it);
        m_tunnels.erase(it);
    }
}

bool TcpTunnels::Close(const std::string& id) {
    std::unique_ptr<TcpTunnelConnection> closing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ReapLocked();
        LOG_INFO("Accessing Mutex - CLOSE, Connection list size: {}", m_tunnels.size());
        auto it = FindLocked(id);
        if (it == m_tunnels.end()) {
            return false;
        }
        LOG_INFO("Will destroy connection with id: {}", LogSafe(id));
        (*it)->Stop();
        closing = std::move(*it);
        m_tunnels.erase(it);
    }
    return true;
}

void TcpTunnels::StopAll() {
    std::vector<std::unique_ptr<TcpTunnelConnection>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all.swap(m_tunnels);
    }
    for (auto& tunnel : all) {
        tunnel->Stop();
    }
}

void TcpTunnels::SendClosed(const std::string& id) const {
    const std::string payload = "<magicid>" + id + "</magicid>";
    m_sink.send(PT_TCP_TUNNEL_CLOSE, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}
