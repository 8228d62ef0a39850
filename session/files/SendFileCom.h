#pragma once
// The download endpoint of a session: the file being read and the offset
// the next block must start at.
//
// Only regular files are read: the file is opened without blocking and
// checked with fstat, so a FIFO or a device planted under the name cannot
// stall the session. Every block is read at its own offset, also after the
// stream was closed and opened again.

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "common/UniqueFd.h"
#include "session/files/FileCom.h"

class SendFileCom : public FileCom {
public:
    // Forgets the earlier transfer (its stream closed) and takes the new
    // file's path and the size the viewer announced.
    void Arm(std::filesystem::path path, uint64_t fileSize);

    // Opens the armed file as the stream and describes it; false when it
    // cannot be opened or is not a regular file.
    bool OpenAndDescribe(struct stat& st);

    uint64_t GetLocalSize() const { return m_localSize; }
    void SetLocalSize(uint64_t size) { m_localSize = size; }
    uint64_t GetPosition() const { return m_position; }
    void SetPosition(uint64_t position) { m_position = position; }

    bool IsOpen() const { return m_fd.Valid(); }
    // Opens the stream when it is closed (its state then good again) and
    // tells whether it is good: a short read or a failure leaves it bad.
    bool CheckAndOpenFile();
    // Reads up to `size` bytes at the position and advances it; -1 on a
    // read error. Fewer bytes than asked mean the end of the file, which
    // leaves the stream bad.
    int64_t Read(uint8_t* buffer, size_t size);
    // Closes the stream; true when it was in a good state.
    bool Close();

private:
    bool OpenRegular();

    UniqueFd m_fd;
    bool m_good = true;
    uint64_t m_localSize = 0;
    uint64_t m_position = 0;
};
