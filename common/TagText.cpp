#include "common/TagText.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/Log.h"
#include "common/TextUtils.h"

namespace {

// std::stoul on the value; false (and the error logged under the caller's
// name) when it throws.
bool ConvertUnsigned(const std::string& text, int base, std::uint64_t& value, const char* function) {
    try {
        value = std::stoul(text, nullptr, base);
        return true;
    } catch (const std::exception&) {
        ::spdlog::default_logger_raw()->log(::spdlog::source_loc{"-", __LINE__, function}, ::spdlog::level::err,
                                            "Value cannot be converted to int: {}", text);
        return false;
    }
}

bool FindUnsigned(std::string_view text, std::string_view name, int base, std::uint64_t& value,
                  const char* function) {
    std::string found;
    return FindTag(text, name, found) && ConvertUnsigned(found, base, value, function);
}

}  // namespace

bool FindTag(std::string_view text, std::string_view name, std::string& value) {
    const std::string open = fmt::format("<{}>", name);
    const std::size_t openPos = text.find(open);
    if (openPos == std::string_view::npos) {
        return false;
    }
    const std::size_t start = openPos + open.size();
    const std::string close = fmt::format("</{}>", name);
    const std::size_t closePos = text.find(close, start);
    if (closePos == std::string_view::npos || closePos == start) {
        return false;
    }
    value.assign(text.substr(start, closePos - start));
    return true;
}

bool FindPath(std::string_view text, std::string_view name, std::filesystem::path& value) {
    std::string found;
    if (!FindTag(text, name, found)) {
        return false;
    }
    value = found;
    return true;
}

bool FindBool(std::string_view text, std::string_view name, bool& value) {
    std::string found;
    if (!FindTag(text, name, found)) {
        return false;
    }
    ToLower(found);
    if (found == "true" || found == "1") {
        value = true;
        return true;
    }
    if (found == "false" || found == "0") {
        value = false;
        return true;
    }
    LOG_WARNING("Boolean value for tag {} not understood: {}", name, found);
    return false;
}

bool FindInt(std::string_view text, std::string_view name, std::uint64_t& value) {
    return FindUnsigned(text, name, 10, value, __func__);
}

bool FindInt(std::string_view text, std::string_view name, std::uint32_t& value) {
    std::uint64_t wide = 0;
    if (!FindUnsigned(text, name, 10, wide, __func__)) {
        return false;
    }
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool FindIntAutoBase(std::string_view text, std::string_view name, std::uint64_t& value) {
    return FindUnsigned(text, name, 0, value, __func__);
}

bool AddTag(std::string& text, std::string_view name, std::string_view value) {
    text += '<';
    text += name;
    text += '>';
    text += value;
    text += "</";
    text += name;
    text += '>';
    return true;
}

void AddBool(std::string& text, std::string_view name, bool value) { AddTag(text, name, value ? "1" : "0"); }

bool AddString(std::string& text, std::string_view name, const std::string& value) {
    return AddTag(text, name, value);
}

bool AddInt(std::string& text, std::string_view name, std::uint64_t value) {
    std::string formatted;
    try {
        formatted = fmt::format("{}", value);
    } catch (const std::exception&) {
        LOG_ERROR("Value cannot be converted to int: {}", value);
        return false;
    }
    return AddTag(text, name, formatted);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return;
    }
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

std::string XmlEscape(std::string_view text) {
    std::string out(text);
    ReplaceAll(out, "&", "&amp;");
    ReplaceAll(out, "<", "&lt;");
    ReplaceAll(out, ">", "&gt;");
    return out;
}

std::string XmlUnescape(std::string_view text) {
    std::string out(text);
    ReplaceAll(out, "&amp;", "&");
    ReplaceAll(out, "&lt;", "<");
    ReplaceAll(out, "&gt;", ">");
    ReplaceAll(out, "&quot;", "\"");
    DecodeHexEntities(out);
    return out;
}

void DecodeHexEntities(std::string& text) {
    static constexpr std::string_view kPrefix = "&#x";
    static constexpr std::size_t kEntityLength = 6;  // "&#x" + two digits + ';'
    for (std::size_t pos = text.find(kPrefix); pos != std::string::npos; pos = text.find(kPrefix, pos + 1)) {
        if (text.size() - pos < kEntityLength || text[pos + kEntityLength - 1] != ';') {
            return;
        }
        const unsigned long code = std::stoul(text.substr(pos + kPrefix.size(), 2), nullptr, 16);
        if (code != 0) {
            text.replace(pos, kEntityLength, 1, static_cast<char>(code & 0xFF));
        }
    }
}
