#include "commonlib/zip/zip_log.h"

#include <cstdarg>

#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

void ZipLog(const char* fmt, ...) {
    char line[4096] = {};
    va_list ap;
    va_start(ap, fmt);
    const int written = vsnprintf_s(line, sizeof(line), sizeof(line) - 1, fmt, ap);
    va_end(ap);
    if (written < 0) {
        DREM_Printf("vsprintf_s failed,errno = %d\n", written);
    }
    DREM_Printf("%s \r\n", line);
}
