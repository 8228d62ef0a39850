#pragma once

// A long-lived object that SIGTERM asks to stop. Stop may be called again on
// a second SIGTERM and runs on the signal dispatch thread.
class IStoppable {
public:
    virtual ~IStoppable() = default;
    virtual void Stop() = 0;
};
