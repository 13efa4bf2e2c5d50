// The library started for the life of one object, as the command-line programs use it.
#pragma once

#include "vexa.h"

namespace vexa_tool {

// vexa_init in the constructor, vexa_uninit in the destructor, so every way out of a command
// ends the library (and closes its log) exactly once.
class library_session {
public:
    explicit library_session(const char *log_file) { vexa_init(log_file); }
    ~library_session() { vexa_uninit(); }
    library_session(const library_session &) = delete;
    library_session &operator=(const library_session &) = delete;
};

}  // namespace vexa_tool
