// A thread-safe list of event lines that tests wait on: recorders add a line per event from
// whatever thread raises it, and the test waits for lines by their start.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vyn::test {

class EventLines {
public:
    void Add(std::string line) {
        std::lock_guard lock(FMutex);
        FLines.push_back(std::move(line));
        FChanged.notify_all();
    }
    // Waits until `n` lines start with `prefix`.
    bool WaitFor(const std::string& prefix, int n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, timeout, [&] { return CountLocked(prefix) >= n; });
    }
    bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return WaitFor(prefix, 1, timeout);
    }
    int Count(const std::string& prefix) {
        std::lock_guard lock(FMutex);
        return CountLocked(prefix);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(FMutex);
        return FLines;
    }
    // The lines for a failure message, each cut at 120 characters.
    std::string Joined() {
        std::string out;
        for (const auto& l : Lines()) out += "[" + l.substr(0, 120) + "] ";
        return out;
    }

private:
    int CountLocked(const std::string& prefix) const {
        return static_cast<int>(std::count_if(FLines.begin(), FLines.end(),
                                              [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
};

}  // namespace vyn::test
