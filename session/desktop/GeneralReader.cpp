#include "session/desktop/GeneralReader.h"

#include <cerrno>

#include "common/Log.h"
#include "common/PipeClient.h"
#include "common/SystemInfo.h"

GeneralReader::GeneralReader(Ipc::PipeClient& channel, Callback callback, std::function<void()> onEnd)
    : m_channel(channel), m_callback(std::move(callback)), m_onEnd(std::move(onEnd)), m_thread([this] { Run(); }) {}

GeneralReader::~GeneralReader() {
    m_running.store(false);
    m_channel.Disconnect();
    LOG_INFO("Disconnected general reader.");
    if (m_thread.joinable()) {
        m_thread.join();
    }
    LOG_INFO("General reader destruction done.");
}

void GeneralReader::Run() {
    SetThreadName("VLMd-gm_reader");
    try {
        while (m_running.load()) {
            const std::vector<uint8_t> message = m_channel.Receive();
            if (message.empty()) {
                LOG_ERROR("GM reader disconnected (errno: {}).", errno);
                // Our ends go at once: an agent that serves its channels
                // again must not find this connection's reader still there.
                m_channel.CloseQuietly();
                m_running.store(false);
                break;
            }
            // Shorter than the type word: nothing to hand on.
            const auto parsed = GeneralMessage::Parse(message);
            if (!parsed) {
                continue;
            }
            m_callback(*parsed);
        }
    } catch (const std::exception& e) {
        m_running.store(false);
        LOG_ERROR("GM reader failed: {}", e.what());
    }
    LOG_INFO("GM reader thread ends.");
    if (m_onEnd) {
        try {
            m_onEnd();
        } catch (const std::exception& e) {
            LOG_ERROR("Reader end notice failed: {}", e.what());
        }
    }
}
