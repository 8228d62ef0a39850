#include "agent/encode/EncoderFactory.h"

#include "agent/encode/ImageEncoder.h"

std::unique_ptr<IImageEncoder> CreateImageEncoder() { return std::make_unique<ImageEncoder>(); }
