#pragma once
// The request part shared by the simple and the authenticated ComServer
// exchange: URL, form body, curl handle and the caller's keep-running flag.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "comserver/CurlEasyHandle.h"
#include "comserver/IComServer.h"

class HttpConnection : public IComServer {
public:
    static constexpr size_t kMaxReplyBodyBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxReplyHeaderBytes = 256 * 1024;

    // `keepRunning` may be null (never stopped); the caller keeps it alive
    // for the whole exchange. An empty `caCertFile` uses the system's bundle.
    HttpConnection(std::string url, const std::atomic<bool>* keepRunning, std::string caCertFile);
    ~HttpConnection() override;

    void PrepareRequest() override {}
    void AddParameter(std::string_view name, std::string_view value) override;
    void AddRawParameter(std::string_view text) override;
    bool InitConnection() override;
    bool Request(const std::vector<std::string>& headers, HttpReply& reply) override;
    bool Request(const std::string& user, const std::string& password, HttpReply& reply) override;

    void SetCallbacks(HttpReply& reply);
    // Shorter limits than the built-in ones (tests of a stalled server).
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
    const std::string& GetUrl() const { return m_url; }

protected:
    bool KeepRunning() const;

private:
    std::string m_url;
    std::string m_body;
    CurlEasyHandle m_handle;
    const std::atomic<bool>* m_keepRunning;
    std::string m_caCertFile;
    std::chrono::milliseconds m_connectTimeout{BuildSettings::VLM_COMSERVER_CONNECT_TIMEOUT_MS};
    std::chrono::milliseconds m_totalTimeout{BuildSettings::VLM_COMSERVER_TIMEOUT_MS};
    bool m_refused = false;
};
