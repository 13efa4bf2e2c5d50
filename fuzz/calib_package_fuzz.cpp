// libFuzzer target for the calibration package as the camera sends it: the input becomes
// "calibration.bin" and goes through the header parse, the ZIP extraction, the member search
// and the split. After every run nothing may exist outside the prefix folder, and nothing
// under it may be a symbolic link or a special file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "drivers/epc_calib.h"
#include "drivers/epc_state.h"
#include "vexa.h"
#include "vexa_epc.h"
#include "vexa_log.h"

namespace {

namespace fs = std::filesystem;

struct fuzz_env {
    fs::path root;       // private directory: the log file and the prefix folder, nothing else
    std::string prefix;  // root/pfx/
    vexa::epc_drv::epc_state st{};
};

fuzz_env &env() {
    static fuzz_env *e = [] {
        auto *made = new fuzz_env;
        char tmpl[] = "/tmp/vexa-fuzz-pkg-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        made->root = tmpl;
        // The directory goes with the process; libFuzzer ends through exit().
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(env().root, ec);
        });
        made->prefix = (made->root / "pfx").string() + "/";
        vexa_init((made->root / "fuzz.log").c_str());
        vexa_log_cfg(5, 5, 5);
        if (vexa_path_cfg(made->prefix.c_str()) != 0) abort();
        for (int32_t set = 0; set < EPC_CALIB_SET_COUNT; ++set) {
            calibrationGetDistanceImagesName(made->st.drnu_images_name[set], set);
            calibrationGetParamName(made->st.drnu_param_name[set], set);
        }
        return made;
    }();
    return *e;
}

void empty_prefix(const fuzz_env &e) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(e.prefix, ec))
        fs::remove_all(entry.path(), ec);
}

// The confinement the extraction promises.
void check_confined(const fuzz_env &e) {
    std::set<std::string> top;
    for (const auto &entry : fs::directory_iterator(e.root))
        top.insert(entry.path().filename().string());
    if (top != std::set<std::string>{"fuzz.log", "pfx"}) {
        std::fprintf(stderr, "entry created outside the prefix folder\n");
        abort();
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(e.prefix, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_type type = it->symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) {
            std::fprintf(stderr, "%s is neither a regular file nor a folder\n", it->path().c_str());
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_env &e = env();
    empty_prefix(e);
    {
        FILE *f = std::fopen((e.prefix + "calibration.bin").c_str(), "wb");
        if (f == nullptr) abort();
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    vexa::epc_drv::parse_calib_package(e.prefix.c_str(), e.st, 0);
    check_confined(e);
    return 0;
}
