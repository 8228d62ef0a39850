#pragma once
// A folder only this process's user can enter (mkdtemp, mode 0700) below
// the system's temporary folder. Update packages are downloaded, checked
// and installed inside it, so nobody can plant or swap a file there; it is
// removed with everything in it when the object goes, on every path.

#include <filesystem>

class PrivateTempDir {
public:
    PrivateTempDir() = default;
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    // Makes the folder below `base`; false (logged) when that fails.
    bool Create(const std::filesystem::path& base);
    bool Valid() const { return !m_path.empty(); }
    const std::filesystem::path& Path() const { return m_path; }

    // The first of TMPDIR, TMP, TEMP and TEMPDIR that is set, else "/tmp".
    static std::filesystem::path SystemTempDir();

private:
    std::filesystem::path m_path;
};
