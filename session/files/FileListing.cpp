#include "session/files/FileListing.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/FileUtils.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/UniqueFd.h"

namespace fs = std::filesystem;

namespace {

// File system types that never hold the user's files (df leaves them out as
// well, having no blocks or being marked dummy).
constexpr std::array<std::string_view, 26> kHiddenFileSystems{
    "tmpfs",   "squashfs",  "devtmpfs",    "proc",     "sysfs",      "devpts",   "cgroup",
    "cgroup2", "mqueue",    "debugfs",     "tracefs",  "securityfs", "pstore",   "bpf",
    "configfs", "fusectl",  "hugetlbfs",   "autofs",   "binfmt_misc", "rpc_pipefs", "efivarfs",
    "selinuxfs", "nsfs",    "ramfs",       "rootfs",   "fuse.gvfsd-fuse"};

struct Container {
    std::string_view open;
    std::string_view close;
};
constexpr Container kFolders{"<folders version=\"2\">", "</folders>"};
constexpr Container kFiles2{"<files version=\"2\">", "</files>"};
constexpr Container kFiles3{"<files version=\"3\">", "</files>"};
constexpr Container kItems{"<items version=\"1\">", "</items>"};

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string UnescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i > 3) {
            const std::string_view digits = field.substr(i + 1, 3);
            bool octal = true;
            int value = 0;
            for (char c : digits) {
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct Mount {
    std::string device;  // major:minor
    std::string mountPoint;
    std::string source;
};

// One line of mountinfo: id, parent, major:minor, root, mount point,
// options, optional fields, "-", type, source, super options.
bool ParseMountLine(const std::string& line, Mount& mount, std::string& type) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) {
        fields.push_back(std::move(field));
    }
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") {
        ++dash;
    }
    if (fields.size() < 7 || dash + 2 >= fields.size()) {
        return false;
    }
    mount.device = fields[2];
    mount.mountPoint = UnescapeMountField(fields[4]);
    type = fields[dash + 1];
    mount.source = UnescapeMountField(fields[dash + 2]);
    return true;
}

// The whole table; its descriptor is not inherited by programs other
// threads start meanwhile.
bool ReadMountTable(const fs::path& path, std::string& text) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool IsHidden(const std::string& type, const std::string& source) {
    for (std::string_view hidden : kHiddenFileSystems) {
        if (type == hidden) {
            return true;
        }
    }
    return source.rfind("udev", 0) == 0;
}

// The answer being built; it refuses to grow above the cap.
class Listing {
public:
    explicit Listing(Container container) : m_container(container) { m_text.append(container.open); }
    bool Add(const std::string& element) {
        if (m_text.size() + element.size() + m_container.close.size() > kMaxListingBytes) {
            return false;
        }
        m_text += element;
        return true;
    }
    std::string Finish() {
        m_text.append(m_container.close);
        return std::move(m_text);
    }
    std::string Empty() const { return std::string(m_container.open) + std::string(m_container.close); }

private:
    Container m_container;
    std::string m_text;
};

std::string Failed(const Listing& listing, const fs::path& folder, const std::string& why) {
    LOG_ERROR("Cannot read directory {}: {}", LogSafe(folder.string()), why);
    return listing.Empty();
}

std::string TooLong(const Listing& listing, const fs::path& folder) {
    return Failed(listing, folder, fmt::format("the answer would exceed {} bytes", kMaxListingBytes));
}

std::string Name(const fs::path& path) {
    return EscapeAttribute(path.filename().string());
}

std::string FolderElement(const fs::path& path, const FileInfo& info) {
    return fmt::format("<folder name=\"{}\" ldate=\"{}\" hdate=\"{}\" attr=\"{}\"/>", Name(path),
                       FileTimeLow(info.lastWriteTime), FileTimeHigh(info.lastWriteTime),
                       AttributeText(info.attributes));
}

// Directory or not, as the listing decides it: links followed, a dangling
// link is no directory.
bool IsFolder(const fs::directory_entry& entry) {
    std::error_code ec;
    const bool folder = entry.is_directory(ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot get file status", entry.path(), ec);
    }
    return folder;
}

enum class OneLevel { Folders, Files, Items };

// An entry that cannot be described (a FIFO, a dangling link, a link loop,
// a file gone meanwhile) is left out; the rest of the listing stands.
void NoteLeftOut(const fs::filesystem_error& e) {
    LOG_DEBUG("Left out of the listing: {}: {}", LogSafe(e.path1().string()), e.code().message());
}

// Adds what `describe` makes of every entry `it` walks to (nothing for an
// entry it leaves out), then answers the listing, or its failure.
template <class Iterator, class Describe>
std::string ListEntries(Listing& listing, const fs::path& folder, Iterator& it, std::error_code& ec,
                        Describe describe) {
    try {
        for (; it != Iterator(); it.increment(ec)) {
            const std::optional<std::string> element = describe(*it);
            if (element && !listing.Add(*element)) {
                return TooLong(listing, folder);
            }
        }
        if (ec) {
            return Failed(listing, folder, ec.message());
        }
    } catch (const fs::filesystem_error& e) {
        return Failed(listing, folder, e.what());
    }
    return listing.Finish();
}

std::string ListOneLevel(const fs::path& folder, OneLevel kind) {
    Listing listing(kind == OneLevel::Folders ? kFolders : kind == OneLevel::Files ? kFiles2 : kItems);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return Failed(listing, folder, ec.message());
    }
    return ListEntries(listing, folder, it, ec, [kind](const fs::directory_entry& entry) -> std::optional<std::string> {
        try {
            if (kind == OneLevel::Folders) {
                if (!IsFolder(entry)) {
                    return std::nullopt;
                }
                std::string element = FolderElement(entry.path(), GetFileInfo(entry));
                LOG_INFO("Directory stats read: {}", LogSafe(entry.path().filename().string()));
                return element;
            }
            if (kind == OneLevel::Files) {
                if (IsFolder(entry)) {
                    return std::nullopt;
                }
                const FileInfo info = GetFileInfo(entry);
                std::string element =
                    fmt::format("<file name=\"{}\" size=\"{}\" ldate=\"{}\" hdate=\"{}\" attr=\"{}\"/>",
                                Name(entry.path()), info.size, FileTimeLow(info.lastWriteTime),
                                FileTimeHigh(info.lastWriteTime), AttributeText(info.attributes));
                LOG_INFO("File stats read: {}", LogSafe(entry.path().filename().string()));
                return element;
            }
            const FileInfo info = GetFileInfo(entry);
            if (IsFolder(entry)) {
                std::string element = FolderElement(entry.path(), info);
                LOG_TRACE("Dir stats read: {}", LogSafe(entry.path().filename().string()));
                return element;
            }
            std::string element =
                fmt::format("<file name=\"{}\" ldate=\"{}\" hdate=\"{}\" attr=\"{}\" size=\"{}\"/>",
                            Name(entry.path()), FileTimeLow(info.lastWriteTime), FileTimeHigh(info.lastWriteTime),
                            AttributeText(info.attributes), info.size);
            LOG_TRACE("File stats read: {}", LogSafe(entry.path().filename().string()));
            return element;
        } catch (const fs::filesystem_error& e) {
            NoteLeftOut(e);
            return std::nullopt;
        }
    });
}

std::string RelativeFolder(const fs::path& parent, const fs::path& root) {
    const fs::path relative = parent.lexically_relative(root);
    if (relative == ".") {
        return {};
    }
    return ToWindowsPath(relative);
}

}  // namespace

std::string EscapeAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

fs::path FolderOfMaskedRequest(std::string_view payload) {
    if (payload.size() >= 3) {
        const size_t mask = payload.rfind("*.*");
        if (mask != std::string_view::npos) {
            payload = payload.substr(0, mask);
        }
    }
    return ToLocalPath(payload);
}

std::string FileTimeLow(uint64_t fileTime) {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(fileTime & 0xFFFFFFFFu)));
}

std::string FileTimeHigh(uint64_t fileTime) {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(fileTime >> 32)));
}

std::string AttributeText(uint32_t attributes) {
    return fmt::format("{:#010X}", attributes);
}

std::string BuildDriveList(const fs::path& mountTable) {
    std::string table;
    if (!ReadMountTable(mountTable, table)) {
        LOG_ERROR("Cannot read the mount table {}", mountTable.string());
        return {};
    }
    std::istringstream in(table);
    std::vector<Mount> mounts;
    for (std::string line; std::getline(in, line);) {
        Mount mount;
        std::string type;
        if (!ParseMountLine(line, mount, type) || IsHidden(type, mount.source)) {
            continue;
        }
        bool seen = false;
        for (Mount& earlier : mounts) {
            if (earlier.device != mount.device) {
                continue;
            }
            seen = true;
            // The same file system again (a bind mount, a second mount
            // point): one entry, the one that names a device or the
            // shorter mount point, in the place of the first.
            const bool namesDevice = mount.source.find('/') != std::string::npos;
            const bool earlierNamesDevice = earlier.source.find('/') != std::string::npos;
            if ((namesDevice && !earlierNamesDevice) ||
                (namesDevice == earlierNamesDevice && mount.mountPoint.size() < earlier.mountPoint.size())) {
                earlier = mount;
            }
            break;
        }
        if (!seen) {
            mounts.push_back(std::move(mount));
        }
    }
    if (mounts.empty()) {
        return {};
    }
    std::string text = "<drives>";
    for (const Mount& mount : mounts) {
        text += "<drive type=\"fixed\" name=\"" + EscapeAttribute(mount.mountPoint) + "\"/>";
    }
    text += "</drives>";
    return text;
}

std::string BuildFolderList(const fs::path& folder) {
    return ListOneLevel(folder, OneLevel::Folders);
}

std::string BuildFileList(const fs::path& folder) {
    return ListOneLevel(folder, OneLevel::Files);
}

std::string BuildItemList(const fs::path& folder) {
    return ListOneLevel(folder, OneLevel::Items);
}

std::string BuildRecursiveFileList(const fs::path& folder) {
    Listing listing(kFiles3);
    const auto options = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, options, ec);
    if (ec) {
        return Failed(listing, folder, ec.message());
    }
    // Every folder entered, by device and inode: a link back to an
    // ancestor, or a second way into the same tree, is not walked again.
    std::set<std::pair<dev_t, ino_t>> entered;
    struct stat rootStat {};
    if (stat(folder.c_str(), &rootStat) == 0) {
        entered.emplace(rootStat.st_dev, rootStat.st_ino);
    }
    return ListEntries(listing, folder, it, ec, [&](const fs::directory_entry& entry) -> std::optional<std::string> {
        FileInfo info;
        try {
            if (IsFolder(entry)) {
                struct stat st {};
                if (stat(entry.path().c_str(), &st) != 0 || !entered.emplace(st.st_dev, st.st_ino).second) {
                    it.disable_recursion_pending();
                }
                return std::nullopt;
            }
            // Not a folder: the iterator need not look at it again (a link
            // loop would fail it there).
            it.disable_recursion_pending();
            info = GetFileInfo(entry);
        } catch (const fs::filesystem_error& e) {
            it.disable_recursion_pending();
            NoteLeftOut(e);
            return std::nullopt;
        }
        std::string element =
            fmt::format("<file name=\"{}\" rpath=\"{}\" ldate=\"{}\" hdate=\"{}\" attr=\"{}\" size=\"{}\"/>",
                        Name(entry.path()), EscapeAttribute(RelativeFolder(entry.path().parent_path(), folder)),
                        FileTimeLow(info.lastWriteTime), FileTimeHigh(info.lastWriteTime),
                        AttributeText(info.attributes), info.size);
        LOG_TRACE("File stats read: {}", LogSafe(entry.path().filename().string()));
        return element;
    });
}
