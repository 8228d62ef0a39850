#include "session/files/ReceiveFileCom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/Random.h"
#include "common/TimeUtils.h"
#include "session/files/FileTransferRecord.h"

namespace {

constexpr int kOpenFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kTemporaryNameAttempts = 8;
constexpr size_t kTemporarySuffixLength = 12;

timespec ToTimespec(uint64_t fileTime) {
    timespec ts{};
    if (fileTime == 0) {
        ts.tv_nsec = UTIME_OMIT;
    } else {
        ts.tv_sec = static_cast<time_t>(FileTimeToUnixNs(fileTime) / kNanosecondsPerSecond);
    }
    return ts;
}

bool IsRegularFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ReceiveFileCom::~ReceiveFileCom() {
    Abandon();
}

void ReceiveFileCom::Arm(std::string fileName, uint64_t fileSize, uint64_t lastWriteTime, uint64_t lastAccessTime,
                         uint32_t attributes) {
    Abandon();
    m_folder.Reset();
    m_fileName = std::move(fileName);
    SetFileSize(fileSize);
    SetLastBlock(0);
    m_lastWriteTime = lastWriteTime;
    m_lastAccessTime = lastAccessTime;
    m_attributes = attributes;
}

bool ReceiveFileCom::OpenFolder(const std::filesystem::path& folder) {
    m_folder.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return m_folder.Valid();
}

bool ReceiveFileCom::StatTarget(struct stat& st) const {
    return m_folder.Valid() && fstatat(m_folder.Get(), m_fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ReceiveFileCom::CheckAndOpenFile(bool overwrite) {
    if (m_fd.Valid()) {
        return true;
    }
    if (!m_folder.Valid()) {
        return false;
    }
    struct stat st {};
    if (!StatTarget(st)) {
        return errno == ENOENT && OpenNew();
    }
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (overwrite) {
        LOG_INFO("File: {} exists and force overwrite is set. Going to replace existing file.",
                 LogSafe(GetPath().string()));
        return OpenReplacement(st);
    }
    return OpenAppend();
}

bool ReceiveFileCom::OpenNew() {
    UniqueFd fd(openat(m_folder.Get(), m_fileName.c_str(), kOpenFlags | O_CREAT | O_EXCL, kTemporaryFileMode));
    if (!fd.Valid()) {
        return false;
    }
    // A partly uploaded file already has its final mode, so that a resumed
    // upload that appends to it ends with the same file as an uninterrupted
    // one.
    if (fchmod(fd.Get(), kNewFileMode) != 0) {
        unlinkat(m_folder.Get(), m_fileName.c_str(), 0);
        return false;
    }
    m_fd = std::move(fd);
    m_length = 0;
    m_created = true;
    return true;
}

bool ReceiveFileCom::OpenAppend() {
    UniqueFd fd(openat(m_folder.Get(), m_fileName.c_str(), kOpenFlags | O_APPEND));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    m_fd = std::move(fd);
    m_length = static_cast<uint64_t>(st.st_size);
    m_created = false;
    return true;
}

bool ReceiveFileCom::OpenReplacement(const struct stat& original) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string name = ".upload-" + RandomString(kTemporarySuffixLength);
        UniqueFd fd(openat(m_folder.Get(), name.c_str(), kOpenFlags | O_CREAT | O_EXCL, kTemporaryFileMode));
        if (!fd.Valid()) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        m_fd = std::move(fd);
        m_temporaryName = std::move(name);
        m_length = 0;
        m_created = false;
        m_originalUid = original.st_uid;
        m_originalGid = original.st_gid;
        m_originalMode = original.st_mode & 07777;
        return true;
    }
    return false;
}

bool ReceiveFileCom::Write(const uint8_t* data, size_t size) {
    if (!m_fd.Valid()) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(m_fd.Get(), data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LOG_ERROR("Writing to {} failed: {}", LogSafe(GetPath().string()),
                      n < 0 ? std::strerror(errno) : "no progress");
            if (ftruncate(m_fd.Get(), static_cast<off_t>(m_length)) != 0) {
                LOG_ERROR("Cannot cut {} back to {} bytes.", LogSafe(GetPath().string()), m_length);
                Abandon();
            }
            m_writeFailed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    m_length += size;
    m_writeFailed = false;
    LOG_TRACE("Data written to file: {}", LogSafe(m_fileName));
    return true;
}

bool ReceiveFileCom::ApplyTimes(int fd) {
    const timespec times[2] = {ToTimespec(m_lastAccessTime), ToTimespec(m_lastWriteTime)};
    return futimens(fd, times) == 0;
}

uint16_t ReceiveFileCom::Finish() {
    if (m_writeFailed) {
        LOG_ERROR("The upload of {} is incomplete: a block could not be written.", LogSafe(GetPath().string()));
        Abandon();
        return FileResult::kEndFailed;
    }
    if (!m_fd.Valid()) {
        // No block came since the request: an existing regular target gets
        // the times, and nothing else changes.
        if (!m_folder.Valid()) {
            LOG_ERROR("File attributes weren't set properly");
            return FileResult::kEndFailed;
        }
        UniqueFd fd(openat(m_folder.Get(), m_fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid() || !IsRegularFile(fd.Get()) || !ApplyTimes(fd.Get())) {
            LOG_ERROR("File attributes weren't set properly");
            return FileResult::kEndFailed;
        }
        return FileResult::kSuccess;
    }
    if (!ApplyTimes(m_fd.Get())) {
        LOG_ERROR("File attributes weren't set properly");
        Abandon();
        return FileResult::kEndFailed;
    }
    bool modeSet = true;
    if (m_created) {
        modeSet = fchmod(m_fd.Get(), kNewFileMode) == 0;
    } else if (!m_temporaryName.empty()) {
        // The replacement takes the place of the original with its owner
        // and mode, so that an upload over a private file stays private.
        modeSet = fchown(m_fd.Get(), m_originalUid, m_originalGid) == 0 && fchmod(m_fd.Get(), m_originalMode) == 0;
    }
    if (!modeSet) {
        LOG_ERROR("File permissions weren't set properly");
        Abandon();
        return FileResult::kEndFailed;
    }
    if (!m_temporaryName.empty()) {
        if (fsync(m_fd.Get()) != 0 ||
            renameat(m_folder.Get(), m_temporaryName.c_str(), m_folder.Get(), m_fileName.c_str()) != 0) {
            LOG_ERROR("Cannot replace {} with the uploaded file: {}", LogSafe(GetPath().string()),
                      std::strerror(errno));
            Abandon();
            return FileResult::kEndFailed;
        }
        m_temporaryName.clear();
    }
    const int fd = m_fd.Release();
    if (close(fd) != 0) {
        LOG_ERROR("Closing {} failed: {}", LogSafe(GetPath().string()), std::strerror(errno));
        return FileResult::kEndFailed;
    }
    return FileResult::kSuccess;
}

void ReceiveFileCom::Abandon() {
    m_fd.Reset();
    if (!m_temporaryName.empty()) {
        if (m_folder.Valid()) {
            unlinkat(m_folder.Get(), m_temporaryName.c_str(), 0);
        }
        m_temporaryName.clear();
    }
    m_length = 0;
    m_created = false;
    m_writeFailed = false;
}
