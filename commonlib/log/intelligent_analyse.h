// Step numbers of the host's traced flows, by key, for the step-numbered
// analysis lines.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class IntelligentAnalyse {
public:
    static IntelligentAnalyse& Instance();

    // The key's step; a new key starts at 1.
    int32_t Step(std::string_view key);
    void NextStep(std::string_view key);
    void ResetStep(std::string_view key);

private:
    IntelligentAnalyse() = default;

    std::map<std::string, int32_t, std::less<>> m_steps;
    std::mutex m_mutex;
};
