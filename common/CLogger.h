#pragma once
// Process-wide logger: one dated file per program and day, optional echo on
// standard output. spdlog's default logger forwards every record here.

#include <string>

class CLoggerImpl;

class CLogger {
public:
    CLogger();
    virtual ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    static CLogger& Instance();

    // flags: bit 0 echo on standard output, bit 1 write the log file.
    virtual bool Init(const std::string& logDir, int level, unsigned flags, const std::string& moduleName);
    virtual void Log(int level, const char* format, const char* function, ...)
        __attribute__((format(printf, 3, 5)));
    virtual void Log(int level, const std::string& format, const char* function, ...);
    virtual int GetLevel() const;
    virtual std::string GetLevelName() const;
    virtual std::string GetLogDir() const;
    virtual void SetLevel(int level);

private:
    CLoggerImpl* m_impl;
};
