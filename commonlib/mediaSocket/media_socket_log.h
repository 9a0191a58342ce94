// Log sources of the MediaSocket files.
#pragma once

#include "commonlib/mediaSocket/media_log_stream.h"

namespace media {
inline constexpr const char* kMediaSocketLogFile = "commonlib\\mediaSocket\\MediaSocket";
}  // namespace media

// MS_LOG("INFO", "MediaStopThread") << ...: a line of MediaSocket::<name>.
#define MS_LOG(level, method) MEDIA_LOG((level), media::kMediaSocketLogFile, "MediaSocket::" method)
