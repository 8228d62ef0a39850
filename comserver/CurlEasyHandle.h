#pragma once
// RAII owner of one curl easy handle and its header list, with callbacks
// as function objects. Every transfer verifies the peer and its host name,
// speaks HTTPS only, follows no redirect, and is bounded by a connect
// time-out and an overall time-out.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <curl/curl.h>

#include "BuildSettings.h"

// Sends every later connection of this process's transfers to `hostPort`
// ("127.0.0.1:4443") instead of the address the URL's host resolves to; the
// URL, the Host header and the certificate check stay as they are. Empty
// restores normal resolution. For in-process tests only; the programs never
// call it.
void RedirectComServerConnections(const std::string& hostPort);

// Error category of curl codes; messages are curl_easy_strerror's.
const std::error_category& CurlErrorCategory();
std::error_code MakeCurlError(CURLcode code);

class CurlEasyHandle {
public:
    // true: go on; false: end the transfer.
    using DataCallback = std::function<bool(std::string_view data)>;
    using ProgressCallback = std::function<bool(curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                                curl_off_t ulNow)>;

    CurlEasyHandle() = default;
    ~CurlEasyHandle();
    CurlEasyHandle(const CurlEasyHandle&) = delete;
    CurlEasyHandle& operator=(const CurlEasyHandle&) = delete;

    // Cleans up the old handle and header list, then makes a fresh handle.
    void Reset();
    bool IsValid() const { return m_handle != nullptr; }

    void SetHeaderFunction(DataCallback callback);
    void SetWriteFunction(DataCallback callback);
    void SetProgressFunction(ProgressCallback callback);
    void SetHttpAuth(const std::string& user, const std::string& password);
    // `body` must stay unchanged until the transfer ends.
    void SetPostFields(const std::string& body);
    void AppendHeader(const std::string& header);
    void SetCaCertFile(std::string caCertFile) { m_caCertFile = std::move(caCertFile); }
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
    // Package downloads: follow up to kMaxDownloadRedirects redirects, to
    // HTTPS only, and give up on a transfer slower than `bytesPerSecond`
    // for `time`.
    void SetDownloadMode(long bytesPerSecond, std::chrono::seconds time);
    void SetupCurlBase();
    std::error_code Perform(const std::string& url);

private:
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
    size_t OnWrite(const DataCallback& callback, const char* kind, const char* data, size_t size);
    void Cleanup();

    CURL* m_handle = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_connectTo = nullptr;
    DataCallback m_onHeader;
    DataCallback m_onBody;
    ProgressCallback m_onProgress;
    std::string m_caCertFile;
    std::chrono::milliseconds m_connectTimeout{BuildSettings::VLM_COMSERVER_CONNECT_TIMEOUT_MS};
    std::chrono::milliseconds m_totalTimeout{BuildSettings::VLM_COMSERVER_TIMEOUT_MS};
    bool m_downloadMode = false;
    long m_lowSpeedBytesPerSecond = 0;
    std::chrono::seconds m_lowSpeedTime{0};
};

inline constexpr long kMaxDownloadRedirects = 5;
