#pragma once
// The automatic quality ladder: JPEG-40 up to JPEG-90, then RGB24-LOSSY.

#include <cstdint>

class IImageEncoder;

// The JPEG quality that the ladder gives format ids 7 to 12; 0 for others.
int JpegQuality(uint8_t format);
// Whether the ladder steps from this format at all.
bool IsLadderFormat(uint8_t format);
// One step up or down; true when the format changed (a whole frame is due).
bool SwitchToHigherFormat(IImageEncoder& encoder);
bool SwitchToLowerFormat(IImageEncoder& encoder);
