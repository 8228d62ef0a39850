/*
 * The fixture points an environment variable at a file in the stub folder and replaces that file
 * whole for every change of the answer, so the variable itself changes only on construction and
 * destruction.
 */
#include "tests/support/LoginctlFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {
constexpr char kVariable[] = "VLM_LOGINCTL_SESSIONS";
// logind's session folder, which the daemon watches. Only inside the
// sandbox, whose /run is its own, is it written to.
constexpr char kSessionsFolder[] = "/run/systemd/sessions";
constexpr char kSandboxVariable[] = "VLM_SANDBOX_HOSTS";
}

LoginctlFixture::LoginctlFixture() {
    // m_saved stays empty when the variable was not set, so the destructor can tell unset from set
    // to an empty string.
    if (const char* old = std::getenv(kVariable)) {
        m_saved = old;
    }
    // The file is written before the variable names it, so it exists for the first reader.
    Write("");
    setenv(kVariable, (m_stubs.Folder() / "sessions").c_str(), 1);
}

LoginctlFixture::~LoginctlFixture() {
    if (m_saved) {
        setenv(kVariable, m_saved->c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
}

void LoginctlFixture::SetSessions(const std::vector<Session>& sessions) const {
    std::string text;
    for (const Session& s : sessions) {
        text += s.sid + " " + s.uid + " " + s.user + " " + s.state + " " + s.type + "\n";
    }
    Write(text);
}

void LoginctlFixture::SetFailing() const {
    Write("!fail\n");
}

void LoginctlFixture::SetHanging() const {
    Write("!hang\n");
}

void LoginctlFixture::Write(const std::string& text) const {
    const auto file = m_stubs.Folder() / "sessions";
    const auto temporary = m_stubs.Folder() / "sessions.new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. Both names share a folder, so the rename replaces the old file in
    // one step.
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, file);
    if (std::getenv(kSandboxVariable) != nullptr) {
        // As logind does on every change: a new file renamed into place.
        const std::filesystem::path folder = kSessionsFolder;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / ".changed.new") << text;
        std::filesystem::rename(folder / ".changed.new", folder / "changed");
    }
}
