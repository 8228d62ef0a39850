#pragma once
// A real Session whose agent side is recorded instead of sent: the general
// messages handed to SendToAgent, the acknowledged image counts, the zlib
// levels and the console switches, with the graphics type of the active user
// session set by the test. Packets for the viewer go through the real encoder
// into a queue that keeps every byte, so a test reads them as a viewer would.
//
// Header only: used by the session tests and the fuzz targets, which link
// the session library.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "session/ChunkQueue.h"
#include "session/Session.h"
#include "session/SessionInfo.h"
#include "session/SessionsMap.h"

struct RecordedAgentMessage {
    uint32_t type = 0;
    std::vector<uint8_t> data;

    bool operator==(const RecordedAgentMessage&) const = default;
};

// Keeps every queued byte, in queue order.
class KeepingQueue : public ChunkQueue {
public:
    void Push(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + size);
    }
    std::vector<uint8_t> TakeBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint8_t> out;
        out.swap(m_bytes);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
};

class RecordingSession : public Session {
public:
    RecordingSession(KeepingQueue& queue, SessionsMap& sessions) : Session(queue, sessions, [] { return 0; }) {}

    void SendToAgent(uint32_t type, const uint8_t* data, size_t size) override {
        RecordedAgentMessage m;
        m.type = type;
        if (size > 0) {
            m.data.assign(data, data + size);
        }
        agentMessages.push_back(std::move(m));
    }
    void KeepForAgent(uint32_t type) override { kept.push_back(type); }
    uint32_t GetActiveSessionGraphics() override { return graphics; }
    void AckImageBytes(uint64_t acknowledged) override {
        acks.push_back(acknowledged);
        Session::AckImageBytes(acknowledged);
    }
    void SetCompressionLevel(uint32_t level) override {
        levels.push_back(level);
        Session::SetCompressionLevel(level);
    }
    bool SwitchVirtualTerminal(const std::string& loginSessionId) override {
        switches.push_back(loginSessionId);
        return switchResult;
    }

    uint32_t graphics = kGraphicsX11;
    bool switchResult = true;
    std::vector<RecordedAgentMessage> agentMessages;
    std::vector<uint32_t> kept;  // types handed to KeepForAgent
    std::vector<uint64_t> acks;
    std::vector<uint32_t> levels;
    std::vector<std::string> switches;
};
