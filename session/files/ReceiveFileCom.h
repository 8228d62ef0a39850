#pragma once
// The upload endpoint of a session: the target folder, held open from the
// request on, and the stream the blocks go to.
//
// The daemon writes as root into folders that users own, so nothing here
// follows a link at the target or opens anything but a regular file: a new
// file is created exclusively, an existing one is appended to through
// O_NOFOLLOW, and an overwrite goes into a fresh temporary file in the same
// folder that replaces the original only when the upload ends well. An
// abandoned or failed overwrite leaves the original as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/UniqueFd.h"
#include "session/files/FileCom.h"

class ReceiveFileCom : public FileCom {
public:
    // A new file ends with these bits; an overwritten one keeps its own.
    static constexpr mode_t kNewFileMode = 0644;
    static constexpr mode_t kTemporaryFileMode = 0600;

    ReceiveFileCom() = default;
    ~ReceiveFileCom() override;
    ReceiveFileCom(const ReceiveFileCom&) = delete;
    ReceiveFileCom& operator=(const ReceiveFileCom&) = delete;

    // Forgets the earlier transfer (its stream closed, a temporary file
    // removed) and takes the new target's folder and name.
    void Arm(std::string fileName, uint64_t fileSize, uint64_t lastWriteTime, uint64_t lastAccessTime,
             uint32_t attributes);
    // Opens the target folder for the transfer; false when it is no folder.
    bool OpenFolder(const std::filesystem::path& folder);

    const std::string& GetFileName() const { return m_fileName; }
    uint64_t GetLastWriteTime() const { return m_lastWriteTime; }
    uint64_t GetLastAccessTime() const { return m_lastAccessTime; }
    uint32_t GetAttributes() const { return m_attributes; }

    // The target as it is now, without following a link at it.
    bool StatTarget(struct stat& st) const;

    bool IsOpen() const { return m_fd.Valid(); }
    // Opens the stream when it is not open; `overwrite` chooses, for an
    // existing target, a replacement instead of an append. False when the
    // target is not a regular file or cannot be opened or created.
    bool CheckAndOpenFile(bool overwrite);
    // Bytes in the stream's file: where the next block goes.
    uint64_t GetLength() const { return m_length; }
    // Writes a whole block; on failure the file is cut back to its length
    // before the block, so that the same block may come again.
    bool Write(const uint8_t* data, size_t size);
    // Ends the transfer: the times, then the mode, then (for an overwrite)
    // the replacement of the original, then the close. Returns the result
    // code of the end packet; a transfer whose last written block failed
    // ends in failure (an overwrite then leaves the original in place).
    uint16_t Finish();
    // Closes the stream; a temporary file is removed.
    void Abandon();

private:
    bool OpenNew();
    bool OpenAppend();
    bool OpenReplacement(const struct stat& original);
    bool ApplyTimes(int fd);

    std::string m_fileName;
    uint64_t m_lastWriteTime = 0;
    uint64_t m_lastAccessTime = 0;
    uint32_t m_attributes = 0;

    UniqueFd m_folder;
    UniqueFd m_fd;
    uint64_t m_length = 0;
    bool m_created = false;
    bool m_writeFailed = false;
    std::string m_temporaryName;  // set while an overwrite goes to a temporary file
    uid_t m_originalUid = 0;
    gid_t m_originalGid = 0;
    mode_t m_originalMode = 0;
};
