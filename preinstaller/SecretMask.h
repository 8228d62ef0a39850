#pragma once
// The ComServer's answer carries secrets (sk, aak); this is the text that
// may be shown on the console.

#include <string>
#include <string_view>

inline constexpr const char* kMaskedValue = "********";

// `text` with the value of every element named sk or aak replaced by
// kMaskedValue; an element that is never closed is masked to the end.
std::string MaskSecrets(std::string_view text);
