#pragma once
// The pre-installer's console: every message goes to standard error with
// its prefix, as one write, followed by a second write of the line feed.

#include <string_view>

void WriteInfo(std::string_view text);
void WriteWarning(std::string_view text);
void WriteError(std::string_view text);
