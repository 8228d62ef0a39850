#pragma once
// The monitor list sent to the viewer, and the viewer's choice of monitor
// (by the device text of that list) turned into an image index.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IScreenInfo;

class MonitorSwitcher {
public:
    explicit MonitorSwitcher(IScreenInfo& screenInfo) : m_screenInfo(screenInfo) {}

    // Appends the MonitorInfo text and refreshes the device map; with a
    // primary monitor, the capture switches to it.
    void AddMonitorsData(std::vector<uint8_t>& out);
    bool ProcessMonitorSwitch(const std::string& device);

private:
    IScreenInfo& m_screenInfo;
    std::map<std::string, int> m_devices;
};
