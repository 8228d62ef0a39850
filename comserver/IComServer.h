#pragma once
// One exchange with the ComServer: a page URL, a form body of name=value
// pairs joined by "&" (not URL-encoded: the ComServer expects them plain)
// and one curl handle. Made per request by IComServerFactory::Create.

#include <string>
#include <string_view>
#include <vector>

// Body and header text of one exchange.
struct HttpReply {
    std::string body;
    std::string headers;
};

class IComServer {
public:
    virtual ~IComServer() = default;

    // Performs the exchange; `reply` receives the body. The HTTP status is
    // not examined: callers read the elements they need.
    virtual bool Connect(std::string& reply) = 0;
    virtual void PrepareRequest() = 0;
    // Appends "name=value" ("&" first unless the body is empty). A value
    // holding '&', '=', '%' or a control character is refused: it is not
    // added and the request will not be sent.
    virtual void AddParameter(std::string_view name, std::string_view value) = 0;
    // Appends a prepared text (the caller vouches for its values).
    virtual void AddRawParameter(std::string_view text) = 0;
    virtual bool InitConnection() = 0;
    virtual bool Request(const std::vector<std::string>& headers, HttpReply& reply) = 0;
    // Performs the same request again with HTTP authentication.
    virtual bool Request(const std::string& user, const std::string& password, HttpReply& reply) = 0;
};
