#pragma once
// The announcement protocol spoken on the gateway connection: which line to
// send next and what to do with each line the gateway answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/LogBudget.h"

// The lines of the gateway protocol. Received lines are recognised by their
// beginning.
struct GatewayProtocol {
    static constexpr std::string_view kPing = "PING\r\n";
    static constexpr std::string_view kOk = "200 OK";
    static constexpr std::string_view kWait = "200 WAIT";
    static constexpr std::string_view kConnected = "200 CONNECTED";
    static constexpr std::string_view kSessionPrefix = "TCP";
    static constexpr size_t kSessionRandomLength = 32;
};

class GatewayConnection {
public:
    // What the gateway server does after Process.
    enum Action : uint32_t {
        kSendAndReceive = 0,  // send the output line, then read one line
        kWaitForLine = 1,     // wait for the gateway's next line
        kGiveUp = 2,          // end this gateway connection
        kHandOver = 3,        // a viewer is attached: hand the socket over
    };
    enum State : uint32_t {
        kAnnounce = 0,
        kPingSent = 1,
        kOpenSent = 2,
        kWaitingForViewer = 3,
    };
    // Unexpected answers tolerated in a row; the next one ends the connection.
    static constexpr uint32_t kMaxRetries = 3;
    // The gateway decides how many lines it sends: the lines about each are
    // logged for the first few a second only, the rest counted in a summary.
    static constexpr size_t kLoggedLinesPerSecond = 5;
    static constexpr std::chrono::seconds kLineSummaryInterval{10};

    uint32_t Process(const std::string& received, std::string& outLine);

    void SetServerId(const std::string& serverId);
    // Starts the announcement again, as on a fresh connection.
    void Restart();

    // Whether the lines about the last received line may be logged; the
    // gateway server's own lines about it follow the same decision.
    bool IsLineLogged() const { return m_lineLogged; }
    // Logs how many lines went unlogged once their summary is due.
    void LogLineSummary();

    uint32_t GetState() const { return m_state.load(); }
    uint32_t GetAction() const { return m_action.load(); }

private:
    std::string ServerId() const;

    mutable std::mutex m_serverIdMutex;
    std::string m_serverId;
    std::string m_sessionName;
    std::string m_announcedServerId;  // the checked id the session name was built from
    std::atomic<uint32_t> m_state{kAnnounce};
    std::atomic<uint32_t> m_action{kSendAndReceive};
    uint32_t m_retryCounter = 0;
    LogBudget m_lineLog{kLoggedLinesPerSecond, kLineSummaryInterval};
    bool m_lineLogged = true;
};

// A server id can go into the gateway lines only as one word of printable characters.
bool IsAnnounceableServerId(std::string_view serverId);

// The text as a log line may show it: printable ASCII only (control
// characters, CR and LF included, are removed), at most 200 bytes.
std::string WithoutControlCharacters(std::string_view text);
