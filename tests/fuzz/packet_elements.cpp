// fuzz-links: vlm_common
// The element readers of the viewer protocol's text payloads. Input: a
// record with the element name, then the text. An element written by the
// writers reads back as written, an empty one as empty.

#include "common/PacketElements.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

bool Plain(std::string_view s) { return s.find_first_of("</>") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const std::string_view name = in.Record();
    const std::string_view value = in.Record();
    const std::string_view text = in.Rest();

    std::string out;
    GetElementValue(text, name, out);
    GetElementValue(text, name, out, true);
    int32_t number = 0;
    GetElementInt(text, name, number, 7);
    int64_t wide = 0;
    GetElementInt64(text, name, wide, -7);
    bool flag = false;
    GetElementBool(text, name, flag, true);

    if (!name.empty() && Plain(name) && value.find('<') == std::string_view::npos) {
        std::string doc;
        WriteElement(doc, name, value);
        doc.append(text);
        std::string back = "unset";
        FUZZ_CHECK(GetElementValue(doc, name, back) && back == value);

        // "<A></A>" and "<A/>" are empty values; the reader takes "<A>"
        // before "<A/>", so the text behind must not open the element.
        if (text.find("<" + std::string(name) + ">") == std::string_view::npos) {
            for (const bool selfClosing : {false, true}) {
                std::string empty;
                if (selfClosing) {
                    WriteEmptyElement(empty, name);
                } else {
                    WriteElement(empty, name, "");
                }
                empty.append(text);
                back = "unset";
                FUZZ_CHECK(GetElementValue(empty, name, back) && back.empty());
            }
        }
    }
    return 0;
}
