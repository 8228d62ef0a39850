#pragma once

#include "comserver/IComServerFactory.h"

// Asks the ComServer to forget this computer (DeleteServer); true when it
// confirmed with a nonzero "success". The local configuration stays.
bool DoUnregister(IComServerFactory& factory);
