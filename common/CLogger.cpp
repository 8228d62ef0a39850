#include "common/CLogger.h"

#include <cstdarg>

#include "common/CLoggerImpl.h"

CLogger::CLogger() : m_impl(new CLoggerImpl) {}

CLogger::~CLogger() {
    m_impl->CloseFile();
    delete m_impl;
}

CLogger& CLogger::Instance() {
    // Built during static initialisation (see below) and deliberately never
    // destroyed: detached threads such as the signal dispatcher may log until
    // the very end of the process. Records are written unbuffered, so nothing
    // is lost at exit.
    static CLogger* const logger = new CLogger;
    return *logger;
}

namespace {
[[maybe_unused]] CLogger& g_logger = CLogger::Instance();
}

bool CLogger::Init(const std::string& logDir, int level, unsigned flags, const std::string& moduleName) {
    return m_impl->Init(logDir, level, flags, moduleName);
}

void CLogger::Log(int level, const char* format, const char* function, ...) {
    va_list args;
    va_start(args, function);
    m_impl->Write(level, format, function, args);
    va_end(args);
}

void CLogger::Log(int level, const std::string& format, const char* function, ...) {
    va_list args;
    va_start(args, function);
    m_impl->Write(level, format.c_str(), function, args);
    va_end(args);
}

int CLogger::GetLevel() const { return m_impl->GetLevel(); }
std::string CLogger::GetLevelName() const { return m_impl->GetLevelName(); }
std::string CLogger::GetLogDir() const { return m_impl->GetLogDir(); }
void CLogger::SetLevel(int level) { m_impl->SetLevel(level); }
