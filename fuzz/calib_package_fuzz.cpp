// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the calibration package as the camera sends it: the input becomes
// "calibration.bin" and goes through the header parse, the ZIP extraction, the member search
// and the split. After every run nothing may exist outside the prefix folder, and nothing
// under it may be a symbolic link or a special file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "drivers/epc_calib.h"
#include "drivers/epc_state.h"
#include "fuzz/fuzz_reach.h"

namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_members_split{0};  // packages whose member became the DRNU files

struct fuzz_env {
    fs::path root;       // private directory: the prefix folder and nothing else
    std::string prefix;  // root/pfx/
    vexa::epc_drv::epc_state st{};
};

// Made once per process by LLVMFuzzerInitialize; the directory goes with the process
// (libFuzzer ends through exit()).
fuzz_env *g_env = nullptr;

void make_env() {
    g_env = new fuzz_env;
    char tmpl[] = "/tmp/vexa-fuzz-pkg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_env->root = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_env->root, ec);
    });
    g_env->prefix = (g_env->root / "pfx").string() + "/";
    if (vexa_path_cfg(g_env->prefix.c_str()) != 0) abort();
    for (int32_t set = 0; set < EPC_CALIB_SET_COUNT; ++set) {
        calibrationGetDistanceImagesName(g_env->st.drnu_images_name[set], set);
        calibrationGetParamName(g_env->st.drnu_param_name[set], set);
    }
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
    if (top != std::set<std::string>{"pfx"}) {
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

// True when the split wrote a parameter file and an images file of either set.
bool member_split(const fuzz_env &e) {
    for (int32_t set = 0; set < EPC_CALIB_SET_COUNT; ++set) {
        std::error_code ec;
        const auto param = fs::file_size(e.prefix + e.st.drnu_param_name[set], ec);
        if (ec || param == 0) continue;
        const auto images = fs::file_size(e.prefix + e.st.drnu_images_name[set], ec);
        if (!ec && images > 0) return true;
    }
    return false;
}

}  // namespace

namespace vexa_fuzz {

std::span<const reach_sign> reach_signs() {
    static const reach_sign signs[] = {
        {"archive extracted", R"(\[_calib_pk_parse\] unzip .* OK)", nullptr},
        {"member found and parsed", R"(\[_parase_file\] parse\.\.\.)", nullptr},
        {"member split into the DRNU files", nullptr, &g_members_split},
        {"hostile member refused", R"(\[zip_extract\] refused member)", nullptr},
        {"damaged member not extracted", R"(\[zip_extract\] member .* not extracted:)", nullptr},
    };
    return signs;
}

}  // namespace vexa_fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexa_fuzz::log_to_null();
    make_env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_env &e = *g_env;
    empty_prefix(e);
    {
        FILE *f = std::fopen((e.prefix + "calibration.bin").c_str(), "wb");
        if (f == nullptr) abort();
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    vexa::epc_drv::parse_calib_package(e.prefix.c_str(), e.st, 0);
    check_confined(e);
    if (member_split(e)) vexa_fuzz::count(g_members_split);
    return 0;
}
