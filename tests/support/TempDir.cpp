#include "TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace {
std::filesystem::path MakeTempDir() {
    char tmpl[] = "/tmp/vlm-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

TempDir::TempDir() : m_path(MakeTempDir()) {}

TempDir::TempDir(const char* environmentName) : m_environmentName(environmentName) {
    if (const char* existing = std::getenv(environmentName)) {
        m_path = existing;
        m_owner = false;
        return;
    }
    m_path = MakeTempDir();
    ::setenv(environmentName, m_path.c_str(), 1);
}

TempDir::~TempDir() {
    if (!m_owner) return;
    if (!m_environmentName.empty()) ::unsetenv(m_environmentName.c_str());
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}
