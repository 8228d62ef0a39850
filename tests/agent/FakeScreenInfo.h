#pragma once
// IScreenInfo without an X server: monitor records set by the test, and the
// requested monitor index recorded.

#include <vector>

#include "agent/capture/IScreenInfo.h"

class FakeScreenInfo : public IScreenInfo {
public:
    int GetSelectedMonitor() const override { return m_selected; }
    void SetMonitor(int index) override
    {
        if (index >= 0 && index < static_cast<int>(records.size())) requested.push_back(index);
    }
    std::vector<MonitorRecord> GetMonitors() const override { return records; }
    CaptureSettings& GetCaptureSettings() override { return settings; }
    Display* GetDisplay() const override { return display; }
    Window GetRootWindow() override { return 0; }
    uint32_t KeyboardMappingChanges() const override { return 0; }

    static MonitorRecord Monitor(const char* name, int image, int x, int y, uint32_t w, uint32_t h, bool primary)
    {
        MonitorRecord r;
        r.outputName = name;
        r.imageIndex = image;
        r.x = x;
        r.y = y;
        r.width = w;
        r.height = h;
        r.primary = primary;
        r.resolutions = {{w, h}};
        return r;
    }

    std::vector<MonitorRecord> records;
    std::vector<int> requested;
    CaptureSettings settings;
    Display* display = nullptr;
    int m_selected = 0;
};
