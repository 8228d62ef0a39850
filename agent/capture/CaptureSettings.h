#pragma once
// The mailboxes through which the control thread hands the viewer's
// requests to the capture loop. A later write replaces a value not taken
// yet; only the last one is acted on.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "agent/capture/CaptureWake.h"
#include "common/GeneralMessage.h"

template <typename T>
class Mailbox {
public:
    void Put(const T& value)
    {
        std::lock_guard lock(m_mutex);
        m_value = value;
        m_pending = true;
    }
    // The value when one is pending; clears the pending flag.
    std::optional<T> Take()
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending) return std::nullopt;
        m_pending = false;
        return m_value;
    }

private:
    std::mutex m_mutex;
    T m_value{};
    bool m_pending = false;
};

enum RemoteDesktopCommand : int32_t { kResume = 1, kSuspend = 2 };

struct CaptureSettings {
    Mailbox<ImageRequest> imageRequest;
    Mailbox<ImageQualityRecord> quality;
    Mailbox<int32_t> remoteDesktop;
    // Notified after each message the control thread handled, so that a
    // still screen's loop sleeping on it acts on the message at once.
    CaptureWake wake;
};
