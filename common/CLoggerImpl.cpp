#include "common/CLoggerImpl.h"
#include "common/UniqueFd.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/CSpdlogToVlmAdapterSink.h"
#include "common/LevelNameTable.h"

namespace {

constexpr const char* kFileLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
constexpr int kMinLevel = 0;
constexpr int kMaxLevel = 5;
constexpr int kFallbackLevel = 2;
// The log names folders, paths and tunnel targets a technician used: the
// daemon's group may read it, other users may not.
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogDirMode = 0750;
constexpr int kModuleNameFrames = 5;
constexpr int kModuleNameMinFrames = 3;

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Image name inside one backtrace_symbols() text: after the last '/', before the first '('.
std::string ImageName(const char* frame) {
    std::string text(frame);
    size_t paren = text.find('(');
    std::string upToParen = text.substr(0, paren);
    size_t slash = upToParen.rfind('/');
    return slash == std::string::npos ? upToParen : upToParen.substr(slash + 1);
}

}  // namespace

std::string NormalizeLogDir(const std::string& dir) {
    if (dir.empty()) return "./";
    if (dir.back() == '/') return dir;
    return dir + '/';
}

bool GetModuleName(std::string& moduleName) {
    void* frames[kModuleNameFrames];
    int count = backtrace(frames, kModuleNameFrames);
    char** symbols = count > 0 ? backtrace_symbols(frames, count) : nullptr;
    if (symbols == nullptr) {
        moduleName.clear();
        return false;
    }
    bool ok = false;
    if (count >= kModuleNameMinFrames) {
        std::string first = ImageName(symbols[0]);
        std::string lastButOne = ImageName(symbols[count - 2]);
        moduleName = first == lastButOne ? first : lastButOne + "_" + first;
        ok = true;
    }
    std::free(symbols);
    return ok;
}

CLoggerImpl::~CLoggerImpl() { CloseFile(); }

bool CLoggerImpl::Init(const std::string& logDir, int level, unsigned flags, const std::string& moduleName) {
    if (flags == 0) return true;
    std::lock_guard lock(m_mutex);
    std::string dir = NormalizeLogDir(logDir);
    m_console = (flags & kFlagConsole) != 0;
    m_enabled = true;
    m_level = level;
    m_file = (flags & kFlagFile) != 0;
    if (m_file) {
        m_moduleName = moduleName;
        if (m_moduleName.empty() && !GetModuleName(m_moduleName)) {
            ConsoleNotice(3, "Could not retrieve module name -> using default (empty string).");
        }
        if (!CreateDirectory(dir)) ConsoleNotice(4, "Error creating logging directory.");
        m_logDir = dir;
        // A new directory or module means a new file, opened by the next record.
        CloseFile();
        m_day = -1;
    }
    InitSpdlogBridge(level);
    return true;
}

void CLoggerImpl::CloseFile() {
    if (m_fd < 0) return;
    if (::close(m_fd) != 0) m_writeFailed = true;
    m_fd = -1;
}

bool CLoggerImpl::CreateDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    return ::mkdir(path.c_str(), kLogDirMode) == 0;
}

bool CLoggerImpl::OpenFile(const std::string& path) {
    CloseFile();
    // The log folder may be writable by others: never follow a planted link,
    // and never append to something that is not a plain file. O_NONBLOCK keeps
    // a planted FIFO from holding the open (and every logging thread) until a
    // reader comes; it changes nothing for a plain file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    ::fchmod(fd, kLogFileMode);
    m_fd = fd;
    m_writeFailed = false;
    return true;
}

int64_t CLoggerImpl::NowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int CLoggerImpl::GetLevel() {
    std::lock_guard lock(m_mutex);
    return m_level;
}

std::string CLoggerImpl::GetLevelName() { return LevelNameOf(GetLevel()); }

std::string CLoggerImpl::GetLogDir() {
    std::lock_guard lock(m_mutex);
    return m_file ? m_logDir : std::string();
}

void CLoggerImpl::SetLevel(int level) {
    std::lock_guard lock(m_mutex);
    m_level = level;
    SetSpdlogLevel(level);
}

void CLoggerImpl::ConsoleNotice(int maxThreshold, const char* text) const {
    if (!m_console || m_level > maxThreshold) return;
    std::puts(text);
    std::fflush(stdout);
}

void CLoggerImpl::TryOpenDayFile(int64_t nowMs, const struct tm& local) {
    char name[kFileNameBufferSize];
    int n = std::snprintf(name, sizeof name, "%s%s_%04d%02d%02d.log", m_logDir.c_str(), m_moduleName.c_str(),
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    m_lastOpenAttemptMs = nowMs;
    CloseFile();
    if (n < 0 || static_cast<size_t>(n) >= sizeof name || !OpenFile(name)) {
        ConsoleNotice(4, "Could not open/create log file.");
    }
}

void CLoggerImpl::Write(int level, const char* format, const char* function, va_list args) {
    std::lock_guard lock(m_mutex);
    if (level < kMinLevel) level = kMinLevel;
    if (level > kMaxLevel) level = kFallbackLevel;
    // Both the echo and the file drop records below the threshold.
    if (!m_enabled || level < m_level) return;

    char message[kMessageBufferSize];
    int formatted = std::vsnprintf(message, sizeof message, format ? format : "", args);
    size_t length = formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), sizeof message - 1);
    message[length] = '\0';

    if (m_console) {
        std::puts(message);
        std::fflush(stdout);
    }
    if (!m_file) return;

    int64_t now = NowMs();
    time_t seconds = static_cast<time_t>(FloorDiv(now, 1000));
    int millis = static_cast<int>(now - static_cast<int64_t>(seconds) * 1000);
    struct tm local {};
    localtime_r(&seconds, &local);

    int64_t day = FloorDiv(now, kMsPerDay);
    if (day != m_day) {
        m_day = day;
        TryOpenDayFile(now, local);
        if (!IsFileOpen()) return;
    } else if (!IsFileOpen() && (now - m_lastOpenAttemptMs >= kReopenIntervalMs || now < m_lastOpenAttemptMs)) {
        TryOpenDayFile(now, local);
        if (!IsFileOpen()) return;
    }

    char timeText[kTimeBufferSize];
    std::snprintf(timeText, sizeof timeText, "%d-%02d-%02d %02d:%02d:%02d:%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    char pidText[kPidBufferSize];
    std::snprintf(pidText, sizeof pidText, "%d", static_cast<int>(::getpid()));

    if (!IsFileOpen()) {
        ConsoleNotice(4, "Log file is not open.");
        return;
    }

    // One write per record: lines of different threads or processes sharing
    // the file never interleave.
    m_line.clear();
    m_line.append(timeText).append(" {").append(pidText).append("} [");
    m_line.append(function ? function : "").append("] (").append(kFileLevelNames[level]).append(") - ");
    m_line.append(message, length);
    if (length == 0 || message[length - 1] != '\n') m_line.push_back('\n');
    if (!WriteAll(m_fd, std::string_view(m_line.data(), m_line.size()))) m_writeFailed = true;
    if (m_writeFailed) ConsoleNotice(4, "Error writing to log file.");
}
