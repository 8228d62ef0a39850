#pragma once
// The login sessions the loginctl stand-in reports (tests/support/bin/
// loginctl), on top of the tool stand-ins of StubTools. Restores the
// environment when it goes. Inside the sandbox every change of the answer
// also changes logind's session folder (/run/systemd/sessions, private
// there), which the daemon watches.

#include <optional>
#include <string>
#include <vector>

#include "tests/support/StubTools.h"

class LoginctlFixture {
public:
    struct Session {
        std::string sid;
        std::string uid;
        std::string user;
        std::string state;  // "active", "online", "closing"
        std::string type;   // "x11", "wayland", "tty"
    };

    LoginctlFixture();
    ~LoginctlFixture();
    LoginctlFixture(const LoginctlFixture&) = delete;
    LoginctlFixture& operator=(const LoginctlFixture&) = delete;

    // Replaces the sessions at once (a reader sees the old or the new list).
    void SetSessions(const std::vector<Session>& sessions) const;
    // Every listing and query fails with no output until SetSessions.
    void SetFailing() const;
    // Every listing and query hangs with its output open until it is
    // killed (it ends by itself after ten minutes).
    void SetHanging() const;
    // The stand-in calls so far (all tools), as StubTools records them.
    std::vector<std::string> Calls() const { return m_stubs.Calls(); }

private:
    void Write(const std::string& text) const;

    StubTools m_stubs;
    std::optional<std::string> m_saved;
};
