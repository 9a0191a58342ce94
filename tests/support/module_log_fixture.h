// Module-log tests: a scratch directory for the log files, readers for their
// lines, and the facade diagnostics captured instead of going to stderr.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scriba/scriba_seam.h"
#include "support/scratch_dir.h"

struct FacadeDiagnostic {
    std::string func;
    std::string module;
    std::string text;
};

class DiagnosticCapture {
public:
    DiagnosticCapture() {
        ScribaSeam_SetDiagnosticHook([this](const char* func, int, const char* module, const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({func, module, text});
        });
    }
    ~DiagnosticCapture() { ScribaSeam_SetDiagnosticHook(nullptr); }
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    std::vector<FacadeDiagnostic> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t count(const std::string& func, const std::string& text) const {
        size_t n = 0;
        for (const FacadeDiagnostic& d : seen()) {
            n += d.func == func && d.text == text ? 1 : 0;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<FacadeDiagnostic> seen_;
};

inline std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ScratchDir::read(path));
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The text of a logging-layer line: what follows "(file:line) ".
inline std::string LineText(const std::string& line) {
    const size_t close = line.find(") ");
    return close == std::string::npos ? std::string() : line.substr(close + 2);
}

inline std::vector<std::string> FileTexts(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : FileLines(path)) {
        out.push_back(LineText(line));
    }
    return out;
}
