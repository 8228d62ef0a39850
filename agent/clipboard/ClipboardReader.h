#pragma once
// Reads the desktop's clipboard for the daemon on a thread of its own, so
// that a slow or trickling clipboard owner never holds up the thread that
// applies the viewer's input. Requests are served in turn, each within the
// clipboard read's overall deadline; a stop ends a read at once.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/UniqueFd.h"

class ClipboardReader {
public:
    // Hands one text read (empty when refused) to the daemon; false when
    // the channel failed, which ends the reader.
    using Answer = std::function<bool(const std::string& text)>;
    using Reader = std::function<std::string(int wakeFd)>;
    // Requests beyond this while a read runs are dropped.
    static constexpr unsigned kMaxPending = 4;

    // reader is the read itself (the X clipboard by default).
    explicit ClipboardReader(Answer answer, Reader reader = {});
    ~ClipboardReader();  // stops and joins
    ClipboardReader(const ClipboardReader&) = delete;
    ClipboardReader& operator=(const ClipboardReader&) = delete;

    // Queues one read; false when it was dropped or the reader has ended.
    bool Request();

private:
    void Run();

    Answer m_answer;
    Reader m_reader;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    unsigned m_pending = 0;
    bool m_stopping = false;
    bool m_ended = false;
    UniqueFd m_stopRead;
    UniqueFd m_stopWrite;
    std::thread m_thread;
};
