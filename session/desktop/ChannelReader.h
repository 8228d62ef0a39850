#pragma once
// One agent channel read on a thread of its own: each message goes to a
// handler; when the channel ends (or the handler throws) our ends close at
// once and the end notice runs on the reader's thread. The general and the
// image readers differ only in what a message is to them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Ipc {
class PipeClient;
}

class ChannelReader {
public:
    using Handler = std::function<void(std::vector<uint8_t>& message)>;

    // `name` starts the reader's log lines; `threadName` names its thread.
    // The channel must outlive the reader.
    ChannelReader(Ipc::PipeClient& channel, std::string name, std::string threadName, Handler handler,
                  std::function<void()> onEnd);
    // Disconnects the channel, which wakes the thread, and joins it.
    ~ChannelReader();
    ChannelReader(const ChannelReader&) = delete;
    ChannelReader& operator=(const ChannelReader&) = delete;

    bool IsRunning() const { return m_running.load(); }

private:
    void Run();

    std::atomic<bool> m_running{true};
    Ipc::PipeClient& m_channel;
    const std::string m_name;
    const std::string m_threadName;
    Handler m_handler;
    std::function<void()> m_onEnd;
    std::thread m_thread;
};
