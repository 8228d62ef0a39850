#include "helper/PrivateTempDir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/Log.h"

PrivateTempDir::~PrivateTempDir()
{
    if (!m_path.empty() && !DeleteDirectory(m_path)) {
        LOG_ERROR("Error deleting folder {}", m_path.string());
    }
}

bool PrivateTempDir::Create(const std::filesystem::path& base)
{
    std::string pattern = (base / "vlm_update_XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        LOG_ERROR("Cannot create a private folder below {} (errno={})", base.string(), errno);
        return false;
    }
    m_path = buffer.data();
    return true;
}

std::filesystem::path PrivateTempDir::SystemTempDir()
{
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "/tmp";
}
