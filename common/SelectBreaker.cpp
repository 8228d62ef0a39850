#include "common/SelectBreaker.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::unique_ptr<SelectBreaker> SelectBreaker::Create()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    // One byte is all a wake needs; the kernel rounds this up to a page.
    if (fcntl(fds[1], F_SETPIPE_SZ, 1) < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    return std::unique_ptr<SelectBreaker>(new SelectBreaker(fds[0], fds[1]));
}

SelectBreaker::SelectBreaker(int readFd, int writeFd) : m_readFd(readFd), m_writeFd(writeFd) {}

SelectBreaker::~SelectBreaker()
{
    close(m_readFd);
    close(m_writeFd);
}

void SelectBreaker::Wake()
{
    const char zero = 0;
    // Non-blocking: a full pipe means the breaker is already woken.
    while (write(m_writeFd, &zero, 1) < 0 && errno == EINTR) {
    }
}

bool SelectBreaker::IsWoken() const
{
    pollfd p{m_readFd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return rc > 0 && (p.revents & POLLIN) != 0;
}

bool SelectBreaker::Wait(int fd) const { return WaitFor(fd, POLLIN, -1); }

bool SelectBreaker::Wait(int fd, int seconds) const
{
    return WaitFor(fd, POLLIN, seconds < 0 ? 0 : seconds * 1000);
}

bool SelectBreaker::WaitWritable(int fd) const { return WaitFor(fd, POLLOUT, -1); }

bool SelectBreaker::WaitWritable(int fd, int timeoutMs) const
{
    return WaitFor(fd, POLLOUT, timeoutMs < 0 ? 0 : timeoutMs);
}

// poll rather than select: descriptors above FD_SETSIZE must not corrupt
// the stack of a daemon that holds many sockets.
bool SelectBreaker::WaitFor(int fd, short events, int timeoutMs) const
{
    if (fd < 0) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p[2] = {{fd, events, 0}, {m_readFd, POLLIN, 0}};
        const int rc = poll(p, 2, wait);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (rc == 0) {
            return false;
        }
        if (p[1].revents != 0) {
            return false;
        }
        return (p[0].revents & (events | POLLHUP | POLLERR)) != 0 && (p[0].revents & POLLNVAL) == 0;
    }
}
