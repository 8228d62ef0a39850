#include "comserver/AuthComServer.h"

#include <thread>

#include <openssl/crypto.h>

#include "common/Digests.h"
#include "common/Log.h"
#include "common/SecretText.h"
#include "comserver/ComServerForm.h"
#include "comserver/ComServerKey.h"

ChallengeContext::~ChallengeContext()
{
    WipeSecret(response);
    WipeSecret(secretKey);
}

AuthComServer::AuthComServer(std::string url, const std::atomic<bool>* keepRunning, std::string caCertFile,
                             std::string systemDescription, const std::string& secretKey)
    : HttpConnection(std::move(url), keepRunning, std::move(caCertFile)),
      m_systemDescription(std::move(systemDescription))
{
    m_context.secretKey = secretKey;
}

std::string AuthComServer::QuotedValue(const std::string& text, const std::string& name)
{
    const size_t at = text.find(name);
    if (at == std::string::npos) {
        return {};
    }
    const size_t open = text.find('"', at + name.size());
    if (open == std::string::npos) {
        return {};
    }
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) {
        return {};
    }
    return text.substr(open + 1, close - open - 1);
}

void AuthComServer::ParseChallenge(const std::string& headers)
{
    m_context.headers = headers;
    m_context.challenge = QuotedValue(headers, "challenge");
    m_context.authSession = QuotedValue(headers, "auth_session");
}

bool AuthComServer::GenerateChallengeResponse()
{
    std::string key = DecryptStoredKey(m_context.secretKey);
    const std::string message = m_context.authSession + ":" + m_context.challenge;
    auto mac = HmacSha256(AsBytes(message), AsBytes(key));
    WipeSecret(key);
    WipeSecret(m_context.response);
    if (!mac) {
        LOG_ERROR("Cannot compute the challenge response");
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    m_context.response.reserve(mac->size() * 2);
    for (uint8_t byte : *mac) {
        m_context.response += kHex[byte >> 4];
        m_context.response += kHex[byte & 0x0F];
    }
    OPENSSL_cleanse(mac->data(), mac->size());
    return true;
}

bool AuthComServer::Connect(std::string& reply)
{
    if (!InitConnection()) {
        LOG_ERROR("Failed to initialize HttpConnection");
        return false;
    }
    const std::vector<std::string> headers = {
        "ktrx-auth: 1",
        "ktrx-agent-arch: " + HeaderSafe(m_systemDescription),
        "User-Agent: KTRX-Client",
    };
    HttpReply first;
    if (!Request(headers, first)) {
        LOG_ERROR("Initial connection failed to read headers");
        return false;
    }
    ParseChallenge(first.headers);
    const auto parsed = std::chrono::steady_clock::now();
    if (!GenerateChallengeResponse()) {
        return false;
    }

    while (std::chrono::steady_clock::now() - parsed < kAuthWait) {
        if (!KeepRunning()) {
            LOG_INFO("Terminating authorization request");
            return false;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    if (!KeepRunning()) {
        LOG_INFO("Terminating authorization request");
        return false;
    }

    HttpReply second;
    const bool ok = Request(m_context.authSession, m_context.response, second);
    WipeSecret(m_context.response);
    if (!ok) {
        LOG_ERROR("Connection failed after authorization");
        return false;
    }
    reply = std::move(second.body);
    return true;
}
