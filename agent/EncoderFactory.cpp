#include "agent/EncoderFactory.h"

#include "agent/ImageEncoder.h"

std::unique_ptr<IImageEncoder> CreateImageEncoder() { return std::make_unique<ImageEncoder>(); }
