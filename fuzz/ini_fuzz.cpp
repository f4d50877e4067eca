// Feeds arbitrary bytes to the config.ini reader and the settings loader: neither may
// crash, hang or leak on any input, however malformed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "config/ini.h"
#include "status/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kvx::Logger log("", {std::make_shared<kvx::NullSink>()});
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kvx::ini::parse(text);
    (void)kvx::parseConfig(text, log);
    return 0;
}
