#pragma once
// The signal registry keeps its objects for the life of the process, but an
// application object lives only as long as its mode: SIGTERM reaches it
// through one forwarder, which forgets it before it is destroyed.
//
//   StopAttachment attachment(&app);   // SIGTERM now stops app
//   ...                                // detached again at scope end

#include <mutex>

#include "common/IStoppable.h"
#include "common/Signals.h"

class StopForwarder : public IStoppable {
public:
    void Attach(IStoppable* target)
    {
        std::lock_guard lock(m_mutex);
        m_target = target;
    }
    void Stop() override
    {
        std::lock_guard lock(m_mutex);
        if (m_target) m_target->Stop();
    }

    // The one forwarder, registered for SIGTERM at first use.
    static StopForwarder& Instance()
    {
        static StopForwarder forwarder;
        static std::once_flag registered;
        std::call_once(registered, [] { AddStoppable(&forwarder); });
        return forwarder;
    }

private:
    std::mutex m_mutex;
    IStoppable* m_target = nullptr;
};

// Attaches the target to SIGTERM and detaches it on every way out.
struct StopAttachment {
    explicit StopAttachment(IStoppable* target) { StopForwarder::Instance().Attach(target); }
    ~StopAttachment() { StopForwarder::Instance().Attach(nullptr); }
    StopAttachment(const StopAttachment&) = delete;
    StopAttachment& operator=(const StopAttachment&) = delete;
};
