#include "commonlib/zip/zip_feed.h"

#include "commonlib/zip/zip_log.h"
#include "platform/os_adapter/drem_os.h"

ZipFeedStatus ZipFeedFile(FILE* file, const char* filePath, unsigned char* buf, size_t bufSize,
                          const ZipFeedSink& sink) {
    for (;;) {
        const size_t got = DREM_Fread(buf, 1, bufSize, file);
        if (got < bufSize && !std::feof(file)) {
            ZipLog("error in reading %s\n", filePath);
            return ZipFeedStatus::ReadError;
        }
        if (got == 0) {
            return ZipFeedStatus::Done;
        }
        if (!sink(buf, got)) {
            return ZipFeedStatus::SinkStopped;
        }
    }
}
