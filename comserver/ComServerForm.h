#pragma once
// The ComServer takes its form bodies as plain name=value pairs, so a value
// must not be able to start another pair or to be read as an escape.

#include <string>
#include <string_view>

// False for a value holding '&', '=', '%' or a control character.
bool IsPlainFormValue(std::string_view value);

// A header value with every control character replaced by a blank, so that
// no value can end its header line early.
std::string HeaderSafe(std::string_view value);
