#pragma once
// The image encoder of a new connection.

#include <memory>

class IImageEncoder;

std::unique_ptr<IImageEncoder> CreateImageEncoder();
