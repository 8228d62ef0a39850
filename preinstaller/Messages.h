#pragma once
// The pre-installer's console: every message goes to standard error with
// its prefix, as one write, followed by a second write of the line feed.

#include <string>
#include <string_view>

// `text` with every control character (C0, DEL and C1 in UTF-8) blanked, so
// that a peer's text cannot steer the terminal; characters in `keep` stay.
std::string BlankControls(std::string_view text, std::string_view keep = {});

void WriteInfo(std::string_view text);
void WriteWarning(std::string_view text);
void WriteError(std::string_view text);
