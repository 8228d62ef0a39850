#include "tests/support/StubTools.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path MakeTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vlmtest_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return fs::path(pattern);
}

void RemoveTree(const fs::path& path) {
    std::error_code ec;
    // A test may leave folders without permissions behind.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path, ec);
}

}  // namespace

TempFolder::TempFolder() : m_path(MakeTempFolder()) {}

TempFolder::~TempFolder() {
    RemoveTree(m_path);
}

StubTools::StubTools() : m_folder(MakeTempFolder()) {
    const char* path = std::getenv("PATH");
    std::string newPath = std::string(VLM_SUPPORT_DIR) + "/bin";
    if (path != nullptr && *path != '\0') {
        newPath += ":";
        newPath += path;
    }
    SetVariable("PATH", newPath);
    SetVariable("VLM_STUB_LOG", (m_folder / "calls.log").string());
    SetVariable("VLM_STUB_DIR", m_folder.string());
}

StubTools::~StubTools() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
    RemoveTree(m_folder);
}

void StubTools::SetVariable(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
}

std::vector<std::string> StubTools::Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(m_folder / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
        calls.push_back(line);
    }
    return calls;
}

void StubTools::SetOutput(const std::string& key, const std::string& text) const {
    std::ofstream(m_folder / (key + ".out"), std::ios::binary) << text;
}

void StubTools::SetExitStatus(const std::string& key, int status) const {
    std::ofstream(m_folder / (key + ".rc")) << status << "\n";
}
