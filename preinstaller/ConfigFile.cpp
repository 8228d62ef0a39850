#include "preinstaller/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace {

constexpr mode_t kConfigMode = 0600;

// Owns a descriptor, and the temporary file until it has been renamed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
    {
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        m_path = (folder / (target.filename().string() + ".XXXXXX")).string();
        m_fd = ::mkostemp(m_path.data(), O_CLOEXEC);
        if (m_fd < 0) {
            m_path.clear();
        }
    }
    ~TemporaryFile()
    {
        Close();
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    bool Close()
    {
        if (m_fd < 0) {
            return true;
        }
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }
    bool RenameTo(const std::filesystem::path& target)
    {
        if (::rename(m_path.c_str(), target.c_str()) != 0) {
            return false;
        }
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

bool WriteAll(int fd, std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; a folder that cannot be synced does not
// undo a file that is already in place.
void SyncFolder(const std::filesystem::path& target)
{
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string PreinstallerConfigText(std::string_view answer, std::string_view serverName)
{
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n{}<preinstaller>\n<server_name>{}</server_name>\n"
        "<preinst_version>{}</preinst_version>\n</preinstaller>\n</vlm_config>\n",
        answer, serverName, kPreinstallerVersion);
}

ConfigWriteResult WriteConfigFile(const std::filesystem::path& path, std::string_view text)
{
    TemporaryFile file(path);
    if (!file.IsOpen()) {
        return ConfigWriteResult::CannotOpen;
    }
    if (::fchmod(file.Fd(), kConfigMode) != 0 || !WriteAll(file.Fd(), text) || ::fsync(file.Fd()) != 0 ||
        !file.Close()) {
        return ConfigWriteResult::CannotWrite;
    }
    // The file takes the name only here: a name that cannot take it (a
    // folder in its place) is a file that cannot be opened for writing.
    if (!file.RenameTo(path)) {
        return ConfigWriteResult::CannotOpen;
    }
    SyncFolder(path);
    return ConfigWriteResult::Written;
}

std::optional<std::string> ReadConfigFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string QuotedPath(const std::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}
