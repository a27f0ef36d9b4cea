// Arbitrary settings files through the reader.
#include "KVSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Empty until the first input creates the temp file; later inputs in this process reuse it.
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
    // Mode "wb" truncates, so no tail of a longer earlier input remains.
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes before the reader opens the file by name.
    fclose(f);
    config s;
    // Every byte starts as 7, so the reader never starts from a zeroed struct.
    memset(&s, 7, sizeof s);
    if (read_config_path(path.c_str(), &s) != 0)
        abort(); // a readable file always parses
    return 0;
}
