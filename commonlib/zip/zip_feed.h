// Reads an open file in fixed-size pieces and hands each piece on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

enum class ZipFeedStatus {
    Done,         // the whole file was handed on
    ReadError,    // reading stopped before the end of the file
    SinkStopped,  // the sink refused a piece
};

// The sink gets every non-empty piece of at most bufSize bytes, in order.
using ZipFeedSink = std::function<bool(const unsigned char* data, size_t len)>;

ZipFeedStatus ZipFeedFile(FILE* file, const char* filePath, unsigned char* buf, size_t bufSize,
                          const ZipFeedSink& sink);
