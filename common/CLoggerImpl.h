#pragma once
// The writer behind CLogger: one file per program and UTC day, named by the
// local date, plus an optional echo of the bare message on standard output.

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

class CLoggerImpl {
public:
    static constexpr size_t kMessageBufferSize = 5218;   // longer messages are cut to 5217 chars
    static constexpr size_t kFileNameBufferSize = 4096;
    static constexpr size_t kTimeBufferSize = 85;
    static constexpr size_t kPidBufferSize = 13;
    static constexpr int64_t kMsPerDay = 86400000;
    // After a failed open the file is tried again on a later record, but not
    // more often than this, so a full or read-only disk does not cost an open
    // per record.
    static constexpr int64_t kReopenIntervalMs = 60000;
    static constexpr unsigned kFlagConsole = 1u;
    static constexpr unsigned kFlagFile = 2u;

    CLoggerImpl() = default;
    virtual ~CLoggerImpl();
    CLoggerImpl(const CLoggerImpl&) = delete;
    CLoggerImpl& operator=(const CLoggerImpl&) = delete;

    virtual bool Init(const std::string& logDir, int level, unsigned flags, const std::string& moduleName);
    virtual void CloseFile();
    virtual bool CreateDirectory(const std::string& path);
    virtual bool OpenFile(const std::string& path);
    // Wall-clock milliseconds since the epoch; tests override it.
    virtual int64_t NowMs();
    virtual int GetLevel();
    virtual std::string GetLevelName();
    virtual std::string GetLogDir();
    virtual void SetLevel(int level);

    void Write(int level, const char* format, const char* function, va_list args);

private:
    bool IsFileOpen() const { return m_fd >= 0; }
    void TryOpenDayFile(int64_t nowMs, const struct tm& local);
    void ConsoleNotice(int maxThreshold, const char* text) const;

    int m_fd = -1;              // the open day file
    bool m_writeFailed = false; // sticky until the next file is opened
    bool m_enabled = false;
    bool m_console = false;
    bool m_file = false;
    int m_level = 2;
    int64_t m_day = -1;
    int64_t m_lastOpenAttemptMs = 0;
    std::string m_logDir;
    std::string m_moduleName;
    std::string m_line;  // reused for every record
    std::mutex m_mutex;
};

// "" -> "./"; otherwise a '/' is appended unless the text ends with one.
std::string NormalizeLogDir(const std::string& dir);

// The program's image name from the call stack; false when it cannot be told.
bool GetModuleName(std::string& moduleName);
