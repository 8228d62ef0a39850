#include "helper/OsRelease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/TextUtils.h"
#include "common/UniqueFd.h"

namespace {

// os-release is a few hundred bytes; more is not one.
constexpr size_t kMaxOsReleaseBytes = 64 * 1024;

std::string Unquote(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

std::string Lower(std::string text)
{
    ToLower(text);
    return text;
}

bool IsSuseName(const std::string& name)
{
    return name.find("suse") != std::string::npos || name == "sles" || name == "sled" || name.rfind("sle-", 0) == 0;
}

}  // namespace

bool OsRelease::IsSuse() const
{
    if (IsSuseName(id)) {
        return true;
    }
    for (const std::string& like : idLike) {
        if (IsSuseName(like)) {
            return true;
        }
    }
    return false;
}

OsRelease OsRelease::Parse(std::string_view text)
{
    OsRelease release;
    for (std::string_view raw : Split(text, '\n')) {
        const std::string_view line = Trim(raw);
        const size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string value = Lower(Unquote(Trim(line.substr(equals + 1))));
        if (key == "ID") {
            release.id = value;
        } else if (key == "ID_LIKE") {
            release.idLike.clear();
            for (std::string_view word : Split(value, ' ')) {
                if (!word.empty()) {
                    release.idLike.emplace_back(word);
                }
            }
        }
    }
    return release;
}

std::optional<OsRelease> OsRelease::Read(const std::filesystem::path& path)
{
    // Following links is meant: the file belongs to root in a root folder.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (text.size() < kMaxOsReleaseBytes) {
        const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    text.resize(std::min(text.size(), kMaxOsReleaseBytes));
    return Parse(text);
}
