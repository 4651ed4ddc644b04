/*
 * Finds a media type by file extension, using a table built once: a few built-in entries, which
 * /etc/mime.types entries override when they name the same extension. Anything without an
 * extension, or with an extension in neither, gets "application/octet-stream".
 */
#include "platform/vynPlatform_Mime.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace vyn {

namespace {

// A missing or unreadable /etc/mime.types leaves only the built-in entries.
std::map<std::string, std::string> LoadTable() {
    std::map<std::string, std::string> table = {
        {"txt", "text/plain"},       {"json", "application/json"}, {"xml", "application/xml"},
        {"csv", "text/csv"},         {"htm", "text/html"},         {"html", "text/html"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"png", "image/png"},
        {"gif", "image/gif"},        {"pdf", "application/pdf"},   {"zip", "application/zip"},
        {"bin", "application/octet-stream"},
    };
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, extension;
        // The first word of a line is the type and every later word an extension, so a line with a
        // type alone adds nothing, and a later line wins for a repeated extension.
        words >> type;
        while (words >> extension) table[extension] = type;
    }
    return table;
}

}  // namespace

std::string MimeTypeForFile(const std::string& fileName) {
    // Loaded on the first call only; later changes to the file are not seen.
    static const std::map<std::string, std::string> table = LoadTable();
    const std::size_t dot = fileName.rfind('.');
    const std::size_t slash = fileName.rfind('/');
    // A dot before the last slash belongs to a directory: "dir.v1/readme" has no extension, while
    // "photo.JPG" gives "jpg" below and so "image/jpeg".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    std::string extension = fileName.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto it = table.find(extension);
    return it == table.end() ? "application/octet-stream" : it->second;
}

}  // namespace vyn
