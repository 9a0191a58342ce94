// Starts the library trace at level 3 into a scratch directory for one test
// and reads back its lines; stops the trace at the end.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "zel/trace.h"

class TraceCapture {
public:
    TraceCapture() { started_ = zel_commlib_set_log_params(3, 10240, 0, dir_.path().string().c_str()) == 0; }
    ~TraceCapture() { zel_commlib_log_stop(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    bool started() const { return started_; }
    std::string text() const { return ScratchDir::read(dir_.file("zel_commlib.txt")); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // Lines that hold needle.
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const std::string& line : lines()) {
            n += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    ScratchDir dir_;
    bool started_ = false;
};
