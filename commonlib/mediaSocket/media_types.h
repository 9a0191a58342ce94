// Media types of the transport and their names in log lines.
#pragma once

namespace media {

inline constexpr int kMediaVideo = 0;
inline constexpr int kMediaAudio = 1;
inline constexpr int kMediaAux = 2;
inline constexpr int kMediaMS = 3;
inline constexpr int kMediaTypeCount = 4;

inline bool IsValidMediaType(int mediaType) { return static_cast<unsigned>(mediaType) < kMediaTypeCount; }

inline const char* MediaTypeName(int mediaType) {
    switch (mediaType) {
        case kMediaVideo: return "Video";
        case kMediaAudio: return "Audio";
        case kMediaAux: return "Aux";
        case kMediaMS: return "MS";
        default: return "Unknow";
    }
}

}  // namespace media
