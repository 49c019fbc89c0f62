// libFuzzer entry: every input is an EEPROM text. libFuzzer hands over a
// buffer of exactly the input's size, so AddressSanitizer reports any read
// past the end of the text; the properties catch a wrong result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "eepromtextcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (const char *failure = checks::CheckTextProperties(text)) {
        std::fprintf(stderr, "property failed: %s\n", failure);
        std::abort();
    }
    return 0;
}
