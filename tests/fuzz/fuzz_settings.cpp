// Arbitrary settings files through the reader.
#include "KVSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Writes each input over one temp file, made on the first call, parses it into a config and
// renders every setting, aborting when parsing fails or a text overruns its buffer.
static std::string path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (path.empty()) {
        char tmpl[] = "/tmp/kvfuzz.settings.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            abort();
        close(fd);
        path = tmpl;
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    static FILE *warnings = fopen("/dev/null", "w");
    config s;
    // Nonzero filler, so a field the reader leaves unset does not pass for zero.
    memset(&s, 7, sizeof s);
    if (read_config_warning(path.c_str(), &s, warnings) != 0)
        abort(); // a readable file always parses
    char shown[SETTING_SHOWN_SIZE];
    for (int which = 0; which < SETTING_COUNT; which++) {
        setting_shown(&s, which, shown);
        // The ending zero must fit too.
        if (strlen(shown) >= sizeof shown)
            abort();
    }
    return 0;
}
