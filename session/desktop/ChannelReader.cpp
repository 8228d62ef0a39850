#include "session/desktop/ChannelReader.h"

#include <cerrno>
#include <exception>

#include "common/Log.h"
#include "common/PipeClient.h"
#include "common/SystemInfo.h"

ChannelReader::ChannelReader(Ipc::PipeClient& channel, std::string name, std::string threadName, Handler handler,
                             std::function<void()> onEnd)
    : m_channel(channel),
      m_name(std::move(name)),
      m_threadName(std::move(threadName)),
      m_handler(std::move(handler)),
      m_onEnd(std::move(onEnd)),
      m_thread([this] { Run(); }) {}

ChannelReader::~ChannelReader() {
    m_running.store(false);
    m_channel.Disconnect();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ChannelReader::Run() {
    LOG_INFO("Starting {} thread with id={}", m_name, GetThreadId());
    SetThreadName(m_threadName.c_str());
    try {
        while (m_running.load()) {
            std::vector<uint8_t> message = m_channel.Receive();
            if (message.empty()) {
                LOG_ERROR("{} disconnected (errno: {}).", m_name, errno);
                // Our ends go at once: an agent that serves its channels
                // again must not find this connection's reader still there.
                m_channel.CloseQuietly();
                m_running.store(false);
                break;
            }
            m_handler(message);
        }
    } catch (const std::exception& e) {
        m_running.store(false);
        LOG_ERROR("{} failed: {}", m_name, e.what());
    }
    LOG_INFO("{} thread ends.", m_name);
    if (m_onEnd) {
        try {
            m_onEnd();
        } catch (const std::exception& e) {
            LOG_ERROR("Reader end notice failed: {}", e.what());
        }
    }
}
