// fuzz-links: vlm_common
// The flat tag-text readers of the configuration and the ComServer replies,
// and the remote shell's entity decoding. Input: a record with the element
// name, then the text. A value written with AddTag reads back as written,
// whatever follows it.

#include <stdexcept>

#include "common/TagText.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

bool Plain(std::string_view s) { return s.find_first_of("<>") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const std::string_view name = in.Record();
    const std::string_view text = in.Rest();

    std::string value;
    if (FindTag(text, name, value)) FUZZ_CHECK(!value.empty() && text.find(value) != std::string_view::npos);
    std::filesystem::path path;
    FindPath(text, name, path);
    bool flag = false;
    FindBool(text, name, flag);
    uint64_t wide = 0;
    FindInt(text, name, wide);
    uint32_t narrow = 0;
    FindInt(text, name, narrow);
    FindIntAutoBase(text, name, wide);

    // A written element reads back, whatever text stands after it.
    if (!name.empty() && Plain(name) && !text.empty() && Plain(text)) {
        std::string doc;
        if (AddTag(doc, name, text)) {
            doc += "<";
            doc += name;
            doc += ">tail";
            std::string back;
            FUZZ_CHECK(FindTag(doc, name, back) && back == text);
        }
    }

    try {
        (void)XmlUnescape(text);
        std::string entities(text);
        DecodeHexEntities(entities);
    } catch (const std::invalid_argument&) {
        // documented refusal of an "&#x" without a hex digit
    }
    // No round trip through XmlEscape: the peers' unescaping replaces
    // "&amp;" first on purpose, so "&amp;lt;" reads as '<'.
    (void)XmlEscape(text);
    return 0;
}
