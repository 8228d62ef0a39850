// fuzz-links: vlm_common
// The '-' Base64 dialect: any text decodes without harm, what decodes survives
// an encode and a decode again, and any bytes survive an encode and a decode.

#include "common/Base64.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> decoded;
    FUZZ_CHECK(Base64Decode(text, decoded) == decoded.size());

    std::vector<uint8_t> again;
    Base64Decode(Base64Encode(decoded), again);
    FUZZ_CHECK(again == decoded);

    const std::vector<uint8_t> raw(data, data + size);
    std::vector<uint8_t> back;
    Base64Decode(Base64Encode(raw), back);
    FUZZ_CHECK(back == raw);

    (void)Base64DecodeText(text);
    return 0;
}
