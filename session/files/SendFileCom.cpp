#include "session/files/SendFileCom.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "common/Log.h"

void SendFileCom::Arm(std::filesystem::path path, uint64_t fileSize) {
    m_fd.Reset();
    m_good = true;
    SetPath(std::move(path));
    SetFileSize(fileSize);
    SetLastBlock(0);
    m_localSize = 0;
    m_position = 0;
}

bool SendFileCom::OpenRegular() {
    UniqueFd fd(open(GetPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    m_fd = std::move(fd);
    return true;
}

bool SendFileCom::OpenAndDescribe(struct stat& st) {
    m_fd.Reset();
    if (!OpenRegular() || fstat(m_fd.Get(), &st) != 0) {
        m_fd.Reset();
        return false;
    }
    m_good = true;
    return true;
}

bool SendFileCom::CheckAndOpenFile() {
    if (m_fd.Valid()) {
        return m_good;
    }
    m_good = OpenRegular();
    return m_good;
}

int64_t SendFileCom::Read(uint8_t* buffer, size_t size) {
    if (!m_fd.Valid()) {
        m_good = false;
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(m_fd.Get(), buffer + done, size - done, static_cast<off_t>(m_position + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_good = false;
            return -1;
        }
        if (n == 0) {
            m_good = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    m_position += done;
    return static_cast<int64_t>(done);
}

bool SendFileCom::Close() {
    if (m_fd.Valid()) {
        const int fd = m_fd.Release();
        if (close(fd) != 0) {
            m_good = false;
        }
    }
    return m_good;
}
