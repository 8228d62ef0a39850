#include "agent/capture/MonitorSwitcher.h"

#include "agent/capture/IScreenInfo.h"
#include "common/GeneralMessage.h"
#include "common/Log.h"

void MonitorSwitcher::AddMonitorsData(std::vector<uint8_t>& out)
{
    const std::vector<MonitorRecord> records = m_screenInfo.GetMonitors();
    std::vector<MonitorListEntry> entries(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        MonitorListEntry& e = entries[i];
        e.name = records[i].outputName;
        e.width = records[i].width;
        e.height = records[i].height;
        e.offsetX = records[i].x;
        e.offsetY = records[i].y;
        e.primary = records[i].primary;
        e.resolutions = records[i].resolutions;
    }
    m_devices.clear();
    LOG_INFO("Adding monitor info:");
    int primaryImage = -1;
    int id = 0;
    for (size_t index : MonitorListOrder(entries)) {
        const MonitorRecord& r = records[index];
        m_devices[std::to_string(index)] = r.imageIndex;
        if (r.primary) primaryImage = r.imageIndex;
        LOG_INFO("Monitor {}: {{ name: {}; res: {}x{}; primary: {} }}", id + 1, r.outputName, r.width, r.height,
                 r.primary);
        ++id;
    }
    const std::string text = BuildMonitorList(entries);
    LOG_TRACE("Packet MonitorInfo:\n{}", text);
    out.insert(out.end(), text.begin(), text.end());
    if (primaryImage >= 0) m_screenInfo.SetMonitor(primaryImage);
}

bool MonitorSwitcher::ProcessMonitorSwitch(const std::string& device)
{
    auto it = m_devices.find(device);
    if (it == m_devices.end()) {
        LOG_ERROR("The requested device {} not found", device);
        return false;
    }
    LOG_INFO("Switching to monitor device {}, nr {}", device, it->second);
    m_screenInfo.SetMonitor(it->second);
    return true;
}
