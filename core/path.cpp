// File names formed from the library's path prefix.
#include "core/path.h"

#include "vexa.h"

namespace vexa {

std::string path_in_prefix(const char *prefix, const char *file_name) {
    std::string path = prefix != nullptr ? prefix : "";
#ifndef _WIN32
    for (char &c : path)
        if (c == '\\') c = '/';
#endif
    if (file_name != nullptr) path += file_name;
    return path;
}

std::string path_in_prefix(const char *file_name) {
    return path_in_prefix(vexa_path_get(), file_name);
}

}  // namespace vexa
