#include "comserver/HttpConnection.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/Log.h"
#include "common/SecretText.h"
#include "comserver/ComServerForm.h"

namespace {


std::string LocalTimeHeader()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("x-qz-local-time: {:%Y%m%d%H%M%S}", local);
}

}  // namespace

HttpConnection::HttpConnection(std::string url, const std::atomic<bool>* keepRunning, std::string caCertFile)
    : m_url(std::move(url)), m_keepRunning(keepRunning), m_caCertFile(std::move(caCertFile))
{
}

HttpConnection::~HttpConnection()
{
    LOG_TRACE("Destructing Http Connection");
    // The body may carry a PIN.
    WipeSecret(m_body);
}

void HttpConnection::AddParameter(std::string_view name, std::string_view value)
{
    if (!IsPlainFormValue(value)) {
        LOG_ERROR("Refusing the value of parameter {}: it holds '&', '=', '%' or a control character", name);
        m_refused = true;
        return;
    }
    if (!m_body.empty()) {
        m_body += '&';
    }
    m_body.append(name);
    m_body += '=';
    m_body.append(value);
}

void HttpConnection::AddRawParameter(std::string_view text)
{
    if (!m_body.empty()) {
        m_body += '&';
    }
    m_body.append(text);
}

bool HttpConnection::InitConnection()
{
    m_handle.Reset();
    m_handle.SetCaCertFile(m_caCertFile);
    m_handle.SetTimeouts(m_connectTimeout, m_totalTimeout);
    return m_handle.IsValid();
}

void HttpConnection::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total)
{
    m_connectTimeout = connect;
    m_totalTimeout = total;
    m_handle.SetTimeouts(connect, total);
}

bool HttpConnection::KeepRunning() const
{
    return m_keepRunning == nullptr || m_keepRunning->load();
}

void HttpConnection::SetCallbacks(HttpReply& reply)
{
    // A reply larger than any the ComServer sends ends the transfer rather
    // than the memory.
    m_handle.SetWriteFunction([&reply](std::string_view data) {
        if (reply.body.size() + data.size() > kMaxReplyBodyBytes) {
            LOG_ERROR("Reply body larger than {} bytes; transfer ended", kMaxReplyBodyBytes);
            return false;
        }
        reply.body.append(data);
        return true;
    });
    m_handle.SetHeaderFunction([&reply](std::string_view data) {
        if (reply.headers.size() + data.size() > kMaxReplyHeaderBytes) {
            LOG_ERROR("Reply headers larger than {} bytes; transfer ended", kMaxReplyHeaderBytes);
            return false;
        }
        reply.headers.append(data);
        return true;
    });
    m_handle.SetProgressFunction([this](curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return KeepRunning(); });
}

bool HttpConnection::Request(const std::vector<std::string>& headers, HttpReply& reply)
{
    reply.body.clear();
    reply.headers.clear();
    if (!m_handle.IsValid()) {
        LOG_ERROR("Invalid curl handle, was it initialized?");
        return false;
    }
    if (m_refused) {
        LOG_ERROR("Request not sent: a parameter was refused");
        return false;
    }
    // "Accept:" without a value keeps curl from sending an Accept header.
    m_handle.AppendHeader("Accept:");
    for (const auto& header : headers) {
        m_handle.AppendHeader(header);
    }
    m_handle.AppendHeader(LocalTimeHeader());
    m_handle.AppendHeader("Cache-Control: no-cache");

    SetCallbacks(reply);
    m_handle.SetPostFields(m_body);
    if (auto ec = m_handle.Perform(m_url)) {
        LOG_ERROR("curl failed with {}", ec.message());
        return false;
    }
    return true;
}

bool HttpConnection::Request(const std::string& user, const std::string& password, HttpReply& reply)
{
    reply.body.clear();
    reply.headers.clear();
    if (!m_handle.IsValid()) {
        LOG_ERROR("Invalid curl handle, was it initialized?");
        return false;
    }
    SetCallbacks(reply);
    m_handle.SetHttpAuth(user, password);
    if (auto ec = m_handle.Perform(m_url)) {
        LOG_ERROR("curl failed with {}", ec.message());
        return false;
    }
    if (reply.body.empty()) {
        LOG_ERROR("Empty body received");
        return false;
    }
    return true;
}
