// The JSON reader on arbitrary text, then the writer on what it read, and the reader again on
// the writer's text: none may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/vynJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vyn::TvynJSON json;
    json.Read(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string text = json.GetText();
    vyn::TvynJSON again;
    again.Read(text);
    for (int i = 0; i < json.Count(); ++i) (void)json.GetItem(i)->Value();
    return 0;
}
