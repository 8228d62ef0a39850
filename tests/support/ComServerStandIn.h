#pragma once
// Runs tests/support/comserver.py, the HTTPS stand-in for the ComServer, in
// a fresh temporary folder, and reads back what it recorded. See the top of
// comserver.py for its control files and records.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct RecordedRequest {
    std::string method;
    std::string path;     // target as sent: path and query
    std::string host;     // Host header
    std::string headers;  // "Name: value\r\n" lines in arrival order
    std::string body;     // raw bytes
    std::string auth;     // "none", "ok" or "bad"
    std::string user;     // HTTP user, when credentials came

    // Header lines without their CR LF.
    std::vector<std::string> HeaderLines() const;
    // The value of the first header of this name (case-insensitive), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class ComServerStandIn {
public:
    struct Options {
        std::string python = "/usr/bin/python3";
        std::string script;                  // path of comserver.py
        std::string key;                     // authorization key text
        std::vector<std::string> dnsNames;   // extra names of the server certificate
        int port = 0;                        // 0: a free one
    };

    explicit ComServerStandIn(Options options);
    ~ComServerStandIn();
    ComServerStandIn(const ComServerStandIn&) = delete;
    ComServerStandIn& operator=(const ComServerStandIn&) = delete;

    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    std::string CaFile() const { return m_dir + "/ca.pem"; }
    std::string OtherCaFile() const { return m_dir + "/other-ca.pem"; }
    // "host:port" for RedirectComServerConnections.
    std::string ConnectTo() const { return "127.0.0.1:" + std::to_string(m_port); }

    // "normal", "reset", "stall", "empty" or "500".
    void SetMode(const std::string& mode);
    void SetStallSeconds(int seconds);
    void SetKey(const std::string& key);
    // Reply body of a page ("verifyserver.php", "updater_remote_updater_check.php").
    void SetReply(const std::string& name, const std::string& body);

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

private:
    void Shutdown();
    void WriteControl(const std::string& relative, const std::string& text);

    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

#ifdef VLM_SUPPORT_DIR
inline ComServerStandIn::Options DefaultComServerOptions()
{
    ComServerStandIn::Options options;
    options.python = VLM_PYTHON;
    options.script = VLM_SUPPORT_DIR "/comserver.py";
    return options;
}
#endif
