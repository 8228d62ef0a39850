#include "tests/support/LoginctlFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {
constexpr char kVariable[] = "VLM_LOGINCTL_SESSIONS";
}

LoginctlFixture::LoginctlFixture() {
    if (const char* old = std::getenv(kVariable)) {
        m_saved = old;
    }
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

void LoginctlFixture::Write(const std::string& text) const {
    const auto file = m_stubs.Folder() / "sessions";
    const auto temporary = m_stubs.Folder() / "sessions.new";
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, file);
}
