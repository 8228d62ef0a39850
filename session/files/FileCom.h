#pragma once
// What an upload and a download endpoint of a session both keep: the local
// file, the size the viewer announced, the transfer's magic id and the last
// accepted block.

#include <cstdint>
#include <filesystem>

class FileCom {
public:
    virtual ~FileCom() = default;

    const std::filesystem::path& GetPath() const { return m_path; }
    void SetPath(std::filesystem::path path) { m_path = std::move(path); }
    uint64_t GetFileSize() const { return m_fileSize; }
    void SetFileSize(uint64_t size) { m_fileSize = size; }
    uint32_t GetMagicId() const { return m_magicId; }
    uint32_t GetLastBlock() const { return m_lastBlock; }
    void SetLastBlock(uint32_t block) { m_lastBlock = block; }
    // Draws, keeps and returns a fresh id for a new transfer.
    uint32_t GenerateMagicId();

private:
    std::filesystem::path m_path;
    uint64_t m_fileSize = 0;
    uint32_t m_magicId = 0;
    uint32_t m_lastBlock = 0;
};
