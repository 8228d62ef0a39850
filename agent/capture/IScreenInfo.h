#pragma once
// What input injection and the control thread need of the screen capture.

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "agent/capture/CaptureSettings.h"
#include "agent/capture/MonitorRecord.h"

class IScreenInfo {
public:
    virtual ~IScreenInfo() = default;
    virtual int GetSelectedMonitor() const = 0;
    // Requests the image index; ignored when out of range.
    virtual void SetMonitor(int index) = 0;
    // A copy of the records of the last Init, taken under their lock.
    virtual std::vector<MonitorRecord> GetMonitors() const = 0;
    virtual CaptureSettings& GetCaptureSettings() = 0;
    virtual Display* GetDisplay() const = 0;
    virtual Window GetRootWindow() = 0;
    // Counts the keyboard mapping changes the capture has seen, so input
    // injection knows when to read the keymap again.
    virtual uint32_t KeyboardMappingChanges() const = 0;
};
