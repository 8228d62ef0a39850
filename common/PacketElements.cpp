#include "common/PacketElements.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

#include <fmt/format.h>

std::string_view ToView(const std::vector<uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view ToView(const std::string& text) { return text; }

bool GetElementValue(std::string_view text, std::string_view name, std::string& out, bool lowerCase)
{
    const std::string open = fmt::format("<{}>", name);
    const size_t p = text.find(open);
    if (p == std::string_view::npos) {
        if (text.find(fmt::format("<{}/>", name)) == std::string_view::npos) {
            return false;
        }
        out.clear();
        return true;
    }
    const size_t start = p + open.size();
    // The closing element is looked for from the start of the text, as the
    // peers have always done; one that comes first leaves the value open.
    const size_t q = text.find(fmt::format("</{}>", name));
    if (q == std::string_view::npos) {
        out.clear();
    } else if (q < start) {
        out.assign(text.substr(start));
    } else {
        out.assign(text.substr(start, q - start));
    }
    if (lowerCase) {
        for (char& c : out) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return true;
}

namespace {

bool GetElementLong(std::string_view text, std::string_view name, long long& out)
{
    std::string value;
    if (!GetElementValue(text, name, value)) {
        return false;
    }
    out = std::strtoll(value.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool GetElementInt(std::string_view text, std::string_view name, int32_t& out, int32_t defaultValue)
{
    out = defaultValue;
    long long value = 0;
    if (!GetElementLong(text, name, value)) {
        return false;
    }
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
    return true;
}

bool GetElementInt64(std::string_view text, std::string_view name, int64_t& out, int64_t defaultValue)
{
    out = defaultValue;
    long long value = 0;
    if (!GetElementLong(text, name, value)) {
        return false;
    }
    out = static_cast<int64_t>(value);
    return true;
}

bool GetElementBool(std::string_view text, std::string_view name, bool& out, bool defaultValue)
{
    out = defaultValue;
    std::string value;
    if (!GetElementValue(text, name, value)) {
        return false;
    }
    if (value == "1" || strcasecmp(value.c_str(), "true") == 0) {
        out = true;
    }
    return true;
}

void WriteStartElement(std::string& out, std::string_view name) { fmt::format_to(std::back_inserter(out), "<{}>", name); }

void WriteEndElement(std::string& out, std::string_view name) { fmt::format_to(std::back_inserter(out), "</{}>", name); }

void WriteEmptyElement(std::string& out, std::string_view name) { fmt::format_to(std::back_inserter(out), "<{}/>", name); }

void WriteElement(std::string& out, std::string_view name, std::string_view value)
{
    fmt::format_to(std::back_inserter(out), "<{0}>{1}</{0}>", name, value);
}

void WriteEmptyElementWithAttribute(std::string& out, std::string_view name, std::string_view attribute,
                                    std::string_view value)
{
    fmt::format_to(std::back_inserter(out), "<{} {}=\"{}\"/>", name, attribute, value);
}

void WriteEmptyElementWithBoolAttribute(std::string& out, std::string_view name, std::string_view attribute,
                                        bool value)
{
    WriteEmptyElementWithAttribute(out, name, attribute, value ? "True" : "False");
}

void WriteStartElementWithBoolAttribute(std::string& out, std::string_view name, std::string_view attribute,
                                        bool value, bool empty)
{
    fmt::format_to(std::back_inserter(out), "<{} {}=\"{}\"{}>", name, attribute, value ? "True" : "False",
                   empty ? "/" : "");
}
