// SPDX-License-Identifier: Apache-2.0
// The calibration package of the virtual EPC camera: in-memory ZIP archives built with libzip
// (hostile member names, symlinks and directory entries included), the 17-byte package header
// and the parameter-8 description of a package.
#include "sim/calib_package.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>

#include "core/le_bytes.h"
#include "sim/tof_scene.h"

namespace vexa_sim {

namespace {

constexpr size_t kPkgHdrBytes = 17;

// Owns a libzip source; zip_open_from_source takes one reference, zip_source_keep another.
struct source_ref {
    zip_source_t *s = nullptr;
    ~source_ref() {
        if (s != nullptr) zip_source_free(s);
    }
};

bool add_member(zip_t *za, const zip_member &m) {
    if (m.directory) return zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_RAW) >= 0;
    // The member names go in byte for byte: libzip stores what it is given, "../" and leading
    // '/' included, which is what a hostile archive needs.
    zip_source_t *src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    if (src == nullptr) return false;
    const zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
        zip_source_free(src);
        return false;
    }
    if (!m.symlink) return true;
    // Unix extractors recognise a symlink by the file type in the upper half of the external
    // attributes; its data is the link target.
    const auto attrs = static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16;
    return zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                            attrs) == 0;
}

std::vector<uint8_t> read_source(zip_source_t *s) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(s, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return {};
    std::vector<uint8_t> out(st.size);
    if (zip_source_open(s) != 0) return {};
    const zip_int64_t n = zip_source_read(s, out.data(), out.size());
    zip_source_close(s);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return {};
    return out;
}

}  // namespace

std::vector<uint8_t> make_zip(const std::vector<zip_member> &members) {
    zip_error_t err;
    zip_error_init(&err);
    source_ref buf{zip_source_buffer_create(nullptr, 0, 0, &err)};
    zip_error_fini(&err);
    if (buf.s == nullptr) return {};
    zip_source_keep(buf.s);  // the archive's close would otherwise free the result with it
    zip_error_init(&err);
    zip_t *za = zip_open_from_source(buf.s, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (za == nullptr) {
        zip_source_free(buf.s);  // the reference the archive did not take
        return {};
    }
    for (const zip_member &m : members) {
        if (!add_member(za, m)) {
            zip_discard(za);
            return {};
        }
    }
    // Member data is read here: `members` must stay alive until the close.
    if (zip_close(za) != 0) {
        zip_discard(za);
        return {};
    }
    return read_source(buf.s);
}

std::vector<uint8_t> make_calib_package(std::span<const uint8_t> payload,
                                        const calib_package_header &h) {
    std::vector<uint8_t> pkg(kPkgHdrBytes + payload.size());
    uint16_t sum = 0;
    for (uint8_t b : payload)
        sum = static_cast<uint16_t>(sum + b);
    pkg[0] = h.valid;
    pkg[1] = 0;
    pkg[2] = h.zip_flag;
    vexa::le::put_u32(pkg, 3, h.version);
    vexa::le::put_u32(pkg, 7, static_cast<uint32_t>(pkg.size()));
    vexa::le::put_u32(pkg, 11, static_cast<uint32_t>(payload.size()));
    vexa::le::put_u16(pkg, 15, sum);
    std::copy(payload.begin(), payload.end(), pkg.begin() + kPkgHdrBytes);
    return pkg;
}

std::vector<uint8_t> calib_info_value(std::span<const uint8_t> package) {
    std::vector<uint8_t> v(kPkgHdrBytes, 0);
    if (package.empty()) return v;
    // The camera describes what its flash holds: the package size is the real one, the other
    // fields come from the package's own header (zero where the package is too short).
    v[0] = package[0];
    if (package.size() >= 7) vexa::le::put_u32(v, 3, vexa::le::get_u32(package, 3));
    vexa::le::put_u32(v, 7, static_cast<uint32_t>(package.size()));
    if (package.size() >= 15) vexa::le::put_u32(v, 11, vexa::le::get_u32(package, 11));
    if (package.size() >= kPkgHdrBytes) vexa::le::put_u16(v, 15, vexa::le::get_u16(package, 15));
    return v;
}

std::string calib_member_name(uint16_t chip_id) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "calib_and_param_%03i.bin", static_cast<int>(chip_id));
    return buf;
}

std::vector<uint8_t> calib_member_data(const tof_scene &scene, uint16_t /*wafer_id*/,
                                       uint16_t /*chip_id*/, int /*set*/) {
    // The ids and the set only name the files; their content is the scene's calibration.
    std::vector<uint8_t> out = scene.drnu_param_bytes();
    const std::vector<uint8_t> images = scene.drnu_images_bytes();
    if (out.empty() || images.empty()) return {};
    out.insert(out.end(), images.begin(), images.end());
    return out;
}

}  // namespace vexa_sim
