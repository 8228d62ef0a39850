#include "common/ProcFs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/Log.h"
#include "common/UniqueFd.h"

namespace fs = std::filesystem;

namespace ProcFs {

namespace {

bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
    T value{};
    if (!AllDigits(text)) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Calls `visit` with every process folder under root, in directory order,
// until it returns false. A process that ends during the scan, or a root
// that cannot be listed, ends the scan where it stands.
template <typename Visit>
void ForEachProcess(const fs::path& root, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!IsNumericName(*it)) {
            continue;
        }
        if (!visit(*it)) {
            return;
        }
    }
    if (ec) {
        LOG_TRACE("Scan of {} ended early: {}", root.string(), ec.message());
    }
}

}  // namespace

std::string ReadStringFromProc(const fs::path& path) {
    std::string text;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG_TRACE("Error while reading from {}: {}", path.string(), std::strerror(errno));
            return {};
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<size_t>(n) > kMaxProcFileSize) {
            LOG_TRACE("Error while reading from {}: {}", path.string(), "file too large");
            return {};
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
    std::string text = ReadStringFromProc(path);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

bool IsNumericName(const fs::directory_entry& entry) {
    std::error_code ec;
    bool isDirectory = false;
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec) {
        return false;
    }
    if (type == fs::file_type::directory) {
        isDirectory = true;
    } else if (type == fs::file_type::symlink || type == fs::file_type::unknown ||
               type == fs::file_type::none) {
        isDirectory = fs::is_directory(entry.path(), ec) && !ec;
    }
    return isDirectory && AllDigits(entry.path().filename().native());
}

fs::path ReadExeLink(const fs::path& processDir) {
    std::error_code ec;
    fs::path target = fs::read_symlink(processDir / "exe", ec);
    return ec ? fs::path() : target;
}

std::string_view GetStatusValue(std::string_view status, std::string_view field) {
    if (field.empty()) {
        return {};
    }
    size_t at = 0;
    for (;;) {
        at = status.find(field, at);
        if (at == std::string_view::npos) {
            return {};
        }
        if (at == 0 || status[at - 1] == '\n') {
            break;
        }
        at += 1;
    }
    const size_t lineEnd = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at + field.size(), lineEnd - at - field.size());
    const size_t first = line.find_first_of("0123456789");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = line.find_first_not_of("0123456789", first);
    return line.substr(first, (last == std::string_view::npos ? line.size() : last) - first);
}

std::string_view GetEntryValue(std::string_view entries, std::string_view name, bool includeName) {
    if (name.empty()) {
        return {};
    }
    size_t start = 0;
    while (start < entries.size()) {
        size_t end = entries.find('\0', start);
        if (end == std::string_view::npos) {
            end = entries.size();
        }
        const std::string_view entry = entries.substr(start, end - start);
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name) {
            return includeName ? entry : entry.substr(name.size());
        }
        start = end + 1;
    }
    return {};
}

std::string_view GetArgumentAfter(std::string_view cmdline, std::string_view option) {
    size_t start = 0;
    bool takeNext = false;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos) {
            end = cmdline.size();
        }
        const std::string_view argument = cmdline.substr(start, end - start);
        if (takeNext) {
            return argument;
        }
        takeNext = argument == option;
        start = end + 1;
    }
    return {};
}

void FindSessionDisplay(const SessionQuery& query, std::string& display, std::string& xauthority,
                        const fs::path& root) {
    display.clear();
    xauthority.clear();
    if (query.sid.empty() || query.uid.empty()) {
        return;
    }
    ForEachProcess(root, [&](const fs::directory_entry& entry) {
        const auto status = ReadWholeFile(entry.path() / "status");
        if (!status || GetStatusValue(*status, "Uid:") != query.uid) {
            return true;
        }
        const auto environ = ReadWholeFile(entry.path() / "environ");
        if (!environ || GetEntryValue(*environ, kSessionIdName, false) != query.sid) {
            return true;
        }
        const std::string_view foundDisplay = GetEntryValue(*environ, kDisplayName, true);
        const std::string_view foundXauthority = GetEntryValue(*environ, kXauthorityName, true);
        if (foundDisplay.empty() || foundXauthority.empty()) {
            return true;
        }
        display.assign(foundDisplay);
        xauthority.assign(foundXauthority);
        return false;
    });
}

fs::path DefaultAgentExecutable() {
    const fs::path self = ReadExeLink("/proc/self");
    if (self.empty()) {
        return {};
    }
    return self.parent_path() / kAgentFileName;
}

std::map<int, AgentProcess> FindAgentProcesses(const fs::path& agentExecutable, const fs::path& root) {
    std::map<int, AgentProcess> agents;
    if (agentExecutable.empty()) {
        return agents;
    }
    ForEachProcess(root, [&](const fs::directory_entry& entry) {
        if (ReadExeLink(entry.path()) != agentExecutable) {
            return true;
        }
        const auto cmdline = ReadWholeFile(entry.path() / "cmdline");
        if (!cmdline) {
            return true;
        }
        const std::string_view sid = GetArgumentAfter(*cmdline, kSidArgument);
        const auto pid = ParseDecimal<int>(entry.path().filename().native());
        const auto status = ReadWholeFile(entry.path() / "status");
        if (sid.empty() || !pid || !status) {
            return true;
        }
        const auto uid = ParseDecimal<uid_t>(GetStatusValue(*status, "Uid:"));
        if (!uid) {
            return true;
        }
        agents[*pid] = AgentProcess{std::string(sid), *uid};
        return true;
    });
    return agents;
}

std::optional<uint64_t> ReadStartTime(int pid, const fs::path& root) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = ReadWholeFile(root / std::to_string(pid) / "stat");
    if (!stat) {
        return std::nullopt;
    }
    // The name (field 2) is in parentheses and may hold anything, ")" and
    // spaces too: the fields are counted from the last ")".
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Field 3 (the state) is the first after the name; the start time is 22.
    constexpr int kStartTimeField = 22;
    int field = 2;
    while (!rest.empty()) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(begin);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (++field == kStartTimeField) {
            return ParseDecimal<uint64_t>(rest.substr(0, end));
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

}  // namespace ProcFs
