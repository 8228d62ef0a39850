#pragma once
// One monitor of the X screen: a CRTC whose rectangle has an image.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <X11/extensions/Xrandr.h>

struct MonitorRecord {
    std::string outputName;  // empty until an output names it
    RRCrtc crtcId = 0;
    int imageIndex = 0;
    bool primary = false;
    int x = 0;
    int y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<std::pair<uint32_t, uint32_t>> resolutions;  // distinct mode sizes, in the output's order
};
