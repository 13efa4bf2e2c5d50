// The C++ twin of main.c: the installed headers compile as C++20.
#include <cstdio>

#include <vexa/vexa.h>

int main() {
    vexa_init("consumer.log");
    vexa_device list[4] = {};
    const int32_t found = vexa_dev_list(list, 4);
    const char *name = vexa_error_name(-1);
    std::printf("cameras=%d error(-1)=%s\n", static_cast<int>(found),
                name != nullptr ? name : "(null)");
    vexa_uninit();
    return found >= 0 && name != nullptr ? 0 : 1;
}
