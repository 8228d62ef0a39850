// Placeholder until the full logger lands: echoes enabled records on stdout.
#include "common/CLogger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

class CLoggerImpl {
public:
    std::mutex m_mutex;
    bool m_enabled = false;
    int m_level = 2;
};

CLogger::CLogger() : m_impl(new CLoggerImpl) {}
CLogger::~CLogger() { delete m_impl; }

CLogger& CLogger::Instance() {
    static CLogger logger;
    return logger;
}

bool CLogger::Init(const std::string&, int level, unsigned flags, const std::string&) {
    std::lock_guard lock(m_impl->m_mutex);
    if (flags == 0) return true;
    m_impl->m_enabled = true;
    m_impl->m_level = level;
    return true;
}

void CLogger::Log(int level, const char* format, const char* function, ...) {
    std::lock_guard lock(m_impl->m_mutex);
    if (!m_impl->m_enabled || level < m_impl->m_level) return;
    char buf[5218];
    va_list ap;
    va_start(ap, function);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::printf("[%s] %s\n", function ? function : "", buf);
}

void CLogger::Log(int level, const std::string& format, const char* function, ...) {
    std::lock_guard lock(m_impl->m_mutex);
    if (!m_impl->m_enabled || level < m_impl->m_level) return;
    std::printf("[%s] %s\n", function ? function : "", format.c_str());
}

int CLogger::GetLevel() const { return m_impl->m_level; }
std::string CLogger::GetLevelName() const { return "info"; }
std::string CLogger::GetLogDir() const { return {}; }
void CLogger::SetLevel(int level) { m_impl->m_level = level; }
