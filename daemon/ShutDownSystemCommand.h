#pragma once
// The system commands are shared with vlmhelper and live in common/.
#include "common/ShutDownSystemCommand.h"
