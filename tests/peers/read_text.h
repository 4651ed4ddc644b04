// A whole file as text, for tests that compare what a tool or a peer wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vyn::test {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vyn::test
