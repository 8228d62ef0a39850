#include "preinstaller/Messages.h"

#include <cstdio>

#include <fmt/format.h>

namespace {

void WriteMessage(std::string_view prefix, std::string_view text)
{
    fmt::print(stderr, "{}{}", prefix, text);
    std::fputs("\n", stderr);
}

}  // namespace

void WriteInfo(std::string_view text)
{
    WriteMessage("(info) ", text);
}

void WriteWarning(std::string_view text)
{
    WriteMessage("(warning) ", text);
}

void WriteError(std::string_view text)
{
    WriteMessage("(error) ", text);
}
