// An owned C stdio stream: closed when the owner goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

namespace vexa {

struct file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};

// Release it first (fclose(f.release())) where the result of the close matters.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace vexa
