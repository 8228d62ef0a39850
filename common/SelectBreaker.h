#pragma once
// Self-pipe that wakes a thread waiting for a descriptor to become readable.
// Once woken it stays woken: every later wait returns at once, so a fresh
// breaker is made for each new connection.

#include <memory>

class SelectBreaker {
public:
    // Null when any step of the set-up fails.
    static std::unique_ptr<SelectBreaker> Create();
    ~SelectBreaker();
    SelectBreaker(const SelectBreaker&) = delete;
    SelectBreaker& operator=(const SelectBreaker&) = delete;

    // Safe from any thread and from many at once; never blocks.
    void Wake();
    bool IsWoken() const;

    // True only when fd is readable (data, end of file or an error to
    // collect with read); false when woken or on a failure. A signal does
    // not end the wait.
    bool Wait(int fd) const;
    bool Wait(int fd, int seconds) const;

    // Waits for fd to accept writes; the same rules as Wait.
    bool WaitWritable(int fd) const;
    // As above, but false also once timeoutMs have passed.
    bool WaitWritable(int fd, int timeoutMs) const;

    int ReadFd() const { return m_readFd; }

private:
    SelectBreaker(int readFd, int writeFd);
    bool WaitFor(int fd, short events, int timeoutMs) const;

    int m_readFd;
    int m_writeFd;
};
