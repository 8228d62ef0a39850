#include "comserver/CurlEasyHandle.h"

#include <array>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#include "common/Log.h"

namespace {

class CurlCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

// In-process tests send every ComServer connection to a local stand-in.
// Only the TCP destination changes: the host name in the URL, the Host
// header and the certificate check stay the real ones, so this cannot make
// the client trust another server. Nothing outside the process sets it.
std::mutex g_connectToMutex;
std::string g_connectTo;

std::optional<std::string> ConnectToOverride()
{
    std::lock_guard lock(g_connectToMutex);
    if (g_connectTo.empty()) {
        return std::nullopt;
    }
    return "::" + g_connectTo;
}

const std::optional<std::string>& DetectedCaFile()
{
    static const std::optional<std::string> file = [] {
        static constexpr std::array candidates = {
            "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
            "/etc/ssl/ca-bundle.pem",             "/etc/pki/tls/cacert.pem",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem",
        };
        for (const char* path : candidates) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec)) {
                return std::optional<std::string>(path);
            }
        }
        return std::optional<std::string>();
    }();
    return file;
}

const std::optional<std::string>& DetectedCaDirectory()
{
    static const std::optional<std::string> dir = [] {
        static constexpr std::array candidates = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                                  "/system/etc/security/cacerts"};
        for (const char* path : candidates) {
            std::error_code ec;
            if (std::filesystem::is_directory(path, ec)) {
                return std::optional<std::string>(path);
            }
        }
        return std::optional<std::string>();
    }();
    return dir;
}

}  // namespace

void RedirectComServerConnections(const std::string& hostPort)
{
    std::lock_guard lock(g_connectToMutex);
    g_connectTo = hostPort;
}

const std::error_category& CurlErrorCategory()
{
    static const CurlCategory category;
    return category;
}

std::error_code MakeCurlError(CURLcode code)
{
    return {static_cast<int>(code), CurlErrorCategory()};
}

CurlEasyHandle::~CurlEasyHandle()
{
    Cleanup();
}

void CurlEasyHandle::Cleanup()
{
    if (m_handle != nullptr) {
        curl_easy_cleanup(m_handle);
        m_handle = nullptr;
    }
    if (m_headers != nullptr) {
        curl_slist_free_all(m_headers);
        m_headers = nullptr;
    }
    if (m_connectTo != nullptr) {
        curl_slist_free_all(m_connectTo);
        m_connectTo = nullptr;
    }
}

void CurlEasyHandle::Reset()
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Cleanup();
    m_handle = curl_easy_init();
}

void CurlEasyHandle::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total)
{
    m_connectTimeout = connect;
    m_totalTimeout = total;
}

void CurlEasyHandle::SetDownloadMode(long bytesPerSecond, std::chrono::seconds time)
{
    m_downloadMode = true;
    m_lowSpeedBytesPerSecond = bytesPerSecond;
    m_lowSpeedTime = time;
}

void CurlEasyHandle::SetHeaderFunction(DataCallback callback)
{
    m_onHeader = std::move(callback);
    if (!IsValid()) {
        return;
    }
    if (m_onHeader) {
        curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, &CurlEasyHandle::OnHeader);
        curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, this);
    } else {
        curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, nullptr);
    }
}

void CurlEasyHandle::SetWriteFunction(DataCallback callback)
{
    m_onBody = std::move(callback);
    if (!IsValid()) {
        return;
    }
    if (m_onBody) {
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &CurlEasyHandle::OnBody);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this);
    } else {
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, nullptr);
    }
}

void CurlEasyHandle::SetProgressFunction(ProgressCallback callback)
{
    m_onProgress = std::move(callback);
    if (!IsValid()) {
        return;
    }
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &CurlEasyHandle::OnProgress);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, m_onProgress ? 0L : 1L);
}

void CurlEasyHandle::SetHttpAuth(const std::string& user, const std::string& password)
{
    if (!IsValid()) {
        return;
    }
    curl_easy_setopt(m_handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    curl_easy_setopt(m_handle, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(m_handle, CURLOPT_PASSWORD, password.c_str());
}

void CurlEasyHandle::SetPostFields(const std::string& body)
{
    if (!IsValid()) {
        return;
    }
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, body.c_str());
}

void CurlEasyHandle::AppendHeader(const std::string& header)
{
    curl_slist* list = curl_slist_append(m_headers, header.c_str());
    if (list == nullptr) {
        throw std::bad_alloc();
    }
    m_headers = list;
}

void CurlEasyHandle::SetupCurlBase()
{
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(m_handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_CAPATH, nullptr);

    if (!m_caCertFile.empty()) {
        LOG_DEBUG("Using configured SSL certificates file {}", m_caCertFile);
        curl_easy_setopt(m_handle, CURLOPT_CAINFO, m_caCertFile.c_str());
    } else {
        if (const auto& file = DetectedCaFile()) {
            LOG_DEBUG("Using detected SSL certificates file {}", *file);
            curl_easy_setopt(m_handle, CURLOPT_CAINFO, file->c_str());
        }
        if (const auto& dir = DetectedCaDirectory()) {
            LOG_DEBUG("Using detected SSL certificates directory {}", *dir);
            curl_easy_setopt(m_handle, CURLOPT_CAPATH, dir->c_str());
        }
    }

    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeout.count()));
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_totalTimeout.count()));
    if (m_downloadMode) {
        curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_handle, CURLOPT_MAXREDIRS, kMaxDownloadRedirects);
        curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_LIMIT, m_lowSpeedBytesPerSecond);
        curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_lowSpeedTime.count()));
    }

    if (auto connectTo = ConnectToOverride()) {
        curl_slist* list = curl_slist_append(nullptr, connectTo->c_str());
        if (list == nullptr) {
            throw std::bad_alloc();
        }
        curl_easy_setopt(m_handle, CURLOPT_CONNECT_TO, list);
        curl_slist_free_all(m_connectTo);
        m_connectTo = list;
    }
}

std::error_code CurlEasyHandle::Perform(const std::string& url)
{
    if (!IsValid()) {
        return MakeCurlError(CURLE_FAILED_INIT);
    }
    SetupCurlBase();
    curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
    return MakeCurlError(curl_easy_perform(m_handle));
}

size_t CurlEasyHandle::OnWrite(const DataCallback& callback, const char* kind, const char* data, size_t size)
{
    try {
        if (!callback) {
            throw std::runtime_error("no callback set");
        }
        return callback(std::string_view(data, size)) ? size : 0;
    } catch (const std::exception& e) {
        LOG_ERROR("Unhandled exception in curl {} callback: {}", kind, e.what());
        return 0;
    }
}

size_t CurlEasyHandle::OnBody(char* data, size_t size, size_t count, void* self)
{
    auto* handle = static_cast<CurlEasyHandle*>(self);
    return handle->OnWrite(handle->m_onBody, "write", data, size * count);
}

size_t CurlEasyHandle::OnHeader(char* data, size_t size, size_t count, void* self)
{
    auto* handle = static_cast<CurlEasyHandle*>(self);
    return handle->OnWrite(handle->m_onHeader, "header", data, size * count);
}

int CurlEasyHandle::OnProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                               curl_off_t ulNow)
{
    auto* handle = static_cast<CurlEasyHandle*>(self);
    try {
        if (!handle->m_onProgress || handle->m_onProgress(dlTotal, dlNow, ulTotal, ulNow)) {
            return 0;
        }
        LOG_INFO("Terminating curl request in progress");
        return 1;
    } catch (const std::exception& e) {
        LOG_ERROR("Unhandled exception in curl progress callback: {}", e.what());
        return 1;
    }
}
