#include "agent/clipboard/ClipboardReader.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <stdexcept>

#include "agent/clipboard/Clipboard.h"
#include "common/Log.h"

namespace {

constexpr char kThreadName[] = "VLMa-Clipboard";

}  // namespace

ClipboardReader::ClipboardReader(Answer answer, Reader reader) : m_answer(std::move(answer)), m_reader(std::move(reader))
{
    if (!m_reader) {
        m_reader = [](int wakeFd) { return GetClipboardData(ClipboardReadLimits::Default(wakeFd)); };
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe for the clipboard reader");
    m_stopRead.Reset(fds[0]);
    m_stopWrite.Reset(fds[1]);
    m_thread = std::thread([this] { Run(); });
}

ClipboardReader::~ClipboardReader()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    const char byte = 1;
    (void)!write(m_stopWrite.Get(), &byte, 1);
    if (m_thread.joinable()) m_thread.join();
}

bool ClipboardReader::Request()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_stopping) return false;
        if (m_pending >= kMaxPending) {
            LOG_WARNING("Clipboard request dropped: {} are waiting already.", m_pending);
            return false;
        }
        ++m_pending;
    }
    m_wake.notify_one();
    return true;
}

void ClipboardReader::Run()
{
    pthread_setname_np(pthread_self(), kThreadName);
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || m_pending > 0; });
            if (m_stopping) return;
            --m_pending;
        }
        bool sent = false;
        try {
            std::string text = m_reader(m_stopRead.Get());
            {
                // A read cut short by a stop is not answered.
                std::lock_guard lock(m_mutex);
                if (m_stopping) return;
            }
            sent = m_answer(text);
        } catch (const std::exception& e) {
            LOG_ERROR("Caught exception: {}", e.what());
        }
        if (!sent) {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            return;
        }
    }
}
