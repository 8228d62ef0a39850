#include "session/desktop/ImgReader.h"

#include <cerrno>
#include <vector>

#include "common/Log.h"
#include "common/PipeClient.h"
#include "common/SystemInfo.h"

ImgReader::ImgReader(Ipc::PipeClient& channel, Callback callback, std::function<void()> onEnd)
    : m_channel(channel), m_callback(std::move(callback)), m_onEnd(std::move(onEnd)), m_thread([this] { Run(); }) {}

ImgReader::~ImgReader() {
    m_running.store(false);
    m_channel.Disconnect();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ImgReader::Run() {
    LOG_INFO("Starting Image reader thread with id={}", GetThreadId());
    SetThreadName("VLMd-img_reader");
    try {
        while (m_running.load()) {
            std::vector<uint8_t> frame = m_channel.Receive();
            if (frame.empty()) {
                LOG_ERROR("Image reader disconnected (errno: {}).", errno);
                // Our ends go at once: an agent that serves its channels
                // again must not find this connection's reader still there.
                m_channel.CloseQuietly();
                m_running.store(false);
                break;
            }
            // A header without data is one bad message, not a broken
            // channel: the next frame is still framed correctly, so
            // reading goes on and the desktop does not freeze.
            if (frame.size() <= kFrameHeaderSize) {
                LOG_ERROR("Corrupted image data received from IPC.");
                continue;
            }
            m_callback(frame.data(), frame.size());
        }
    } catch (const std::exception& e) {
        m_running.store(false);
        LOG_ERROR("Image reader failed: {}", e.what());
    }
    LOG_INFO("Image reader thread ends.");
    if (m_onEnd) {
        try {
            m_onEnd();
        } catch (const std::exception& e) {
            LOG_ERROR("Reader end notice failed: {}", e.what());
        }
    }
}
