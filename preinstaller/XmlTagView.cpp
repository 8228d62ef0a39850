#include "preinstaller/XmlTagView.h"

#include <cstdlib>

#include <fmt/format.h>

#include "preinstaller/Messages.h"

bool XmlTagView::FindTag(std::string_view name, std::string& value) const
{
    const std::string open = fmt::format("<{}>", name);
    const std::string close = fmt::format("</{}>", name);
    const size_t begin = m_text.find(open);
    const size_t end = m_text.find(close);
    if (begin == std::string_view::npos || end == std::string_view::npos || begin >= end) {
        return false;
    }
    const size_t valueBegin = begin + open.size();
    if (valueBegin > end) {
        return false;
    }
    value.assign(m_text.substr(valueBegin, end - valueBegin));
    return true;
}

bool XmlTagView::FindBool(std::string_view name, bool& value) const
{
    std::string text;
    if (!FindTag(name, text)) {
        return false;
    }
    if (text == "1" || text == "true" || text == "TRUE") {
        value = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "FALSE") {
        value = false;
        return true;
    }
    WriteWarning(fmt::format("Boolean value for tag {} not understood: {}", name, text));
    return false;
}

bool XmlTagView::FindHexInt(std::string_view name, int64_t& value) const
{
    std::string text;
    if (!FindTag(name, text)) {
        return false;
    }
    value = static_cast<int64_t>(std::strtol(text.c_str(), nullptr, 16));
    return true;
}
