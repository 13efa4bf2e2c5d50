// libFuzzer target for the files the EPC driver reads from the path prefix: the DRNU
// parameter file, the distance-images file (with any calibration size and distance count)
// and "lens_param.txt". The first input byte picks the file, the next ones the geometry.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "drivers/lens.h"
#include "vexa.h"
#include "vexa_epc.h"
#include "vexa_log.h"

namespace {

// The fuzzer runs in one process: the prefix is a private directory made once.
const std::string &prefix() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vexa-fuzz-calib-XXXXXX";
        const char *made = mkdtemp(tmpl);
        std::string d = made != nullptr ? made : ".";
        vexa_init((d + "/fuzz.log").c_str());
        vexa_log_cfg(5, 5, 5);
        vexa_path_cfg(d.c_str());
        return d;
    }();
    return dir;
}

void write_file(const char *name, const uint8_t *data, size_t size) {
    const std::string path = prefix() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    prefix();
    const uint8_t which = data[0] % 3;
    // Calibration geometry from the input: up to 511 x 511 pixels and 0 .. 63 distances, so
    // that sizes past the tables and files shorter than one image both occur.
    const int32_t width = ((data[1] << 1) | (data[3] & 1)) & 0x1FF;
    const int32_t height = ((data[2] << 1) | ((data[3] >> 1) & 1)) & 0x1FF;
    const int32_t distances = (data[3] >> 2) & 0x3F;
    data += 4;
    size -= 4;

    char name[EPC_CALIB_NAME_BYTES];
    switch (which) {
        case 0:
            calibrationGetParamName(name, 1);
            write_file(name, data, size);
            calibrationLoadDRNU_LUT();
            break;
        case 1:
            calibrationGetDistanceImagesName(name, 1);
            write_file(name, data, size);
            calibrateSetWidth(width);
            calibrateSetHeight(height);
            calibrateSetNumDistances(distances);
            calibrationLoadDistanceImages(1);
            break;
        default:
            write_file("lens_param.txt", data, size);
            vexa::_zq_update_len_param(nullptr);
            vexa_lens_param out{};
            epc_lens_param_get(nullptr, &out, 320, 240);
            epc_lens_param_get(nullptr, &out, 160, 120);
            break;
    }
    return 0;
}
