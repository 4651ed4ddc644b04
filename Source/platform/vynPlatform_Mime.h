// File extension to media type: the system's table (/etc/mime.types), else a few built-in
// entries, else "application/octet-stream".
#pragma once

#include <string>

namespace vyn {

std::string MimeTypeForFile(const std::string& fileName);

}  // namespace vyn
