#pragma once
// POST, answer the challenge that the reply headers carry, then the same
// POST again with HTTP authentication: user = the auth session, password =
// HMAC-SHA256 of "auth_session:challenge" under the authorization key.

#include <chrono>
#include <string>

#include "comserver/HttpConnection.h"

struct ChallengeContext {
    std::string authSession;
    std::string challenge;
    std::string headers;    // header text of the first reply
    std::string response;   // 64 lower-case hex digits; secret
    std::string secretKey;  // the stored (encrypted) authorization key text

    ChallengeContext() = default;
    ~ChallengeContext();
    ChallengeContext(const ChallengeContext&) = delete;
    ChallengeContext& operator=(const ChallengeContext&) = delete;
};

class AuthComServer : public HttpConnection {
public:
    // `secretKey` is the configuration's stored authorization key text.
    AuthComServer(std::string url, const std::atomic<bool>* keepRunning, std::string caCertFile,
                  std::string systemDescription, const std::string& secretKey);

    bool Connect(std::string& reply) override;

    // The quoted value of `name` in `text`: between the first '"' after the
    // name's first occurrence and the next '"'; empty when any is missing.
    static std::string QuotedValue(const std::string& text, const std::string& name);

private:
    void ParseChallenge(const std::string& headers);
    bool GenerateChallengeResponse();

    static constexpr std::chrono::milliseconds kAuthWait{500};
    static constexpr std::chrono::milliseconds kWaitStep{10};

    std::string m_systemDescription;
    ChallengeContext m_context;
};
