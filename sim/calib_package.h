// SPDX-License-Identifier: Apache-2.0
// The calibration package an EPC camera keeps in its flash: a 17-byte header and a ZIP
// archive (made with libzip) holding "calib_and_param_%03i.bin", the DRNU parameter file
// followed by the distance-images file. Also the hostile archives the host must refuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexa_sim {

class tof_scene;

// Header fields of a package. valid 0: the package holds nothing valid; zip_flag other
// than 1: the payload is not a ZIP archive.
struct calib_package_header {
    uint8_t valid = 1;
    uint8_t zip_flag = 1;
    uint32_t version = 1;
};

// One archive member. A symlink member stores `data` as its link target.
struct zip_member {
    std::string name;
    std::vector<uint8_t> data;
    bool symlink = false;
    bool directory = false;  ///< a directory entry ("name/"); data unused
};

// A ZIP archive of the members in order, built in memory with libzip. Empty on failure.
std::vector<uint8_t> make_zip(const std::vector<zip_member> &members);

// 17-byte header + payload: valid flag, 0, ZIP flag, version (u32), package size (u32),
// payload length (u32), checksum (u16 sum of the payload bytes), then the payload.
std::vector<uint8_t> make_calib_package(std::span<const uint8_t> payload,
                                        const calib_package_header &h = {});

// The 17-byte value of parameter 8 that describes `package` (valid flag, version, package
// size, valid data size, checksum), as the camera answers it.
std::vector<uint8_t> calib_info_value(std::span<const uint8_t> package);

// "calib_and_param_%03i.bin" for a chip id.
std::string calib_member_name(uint16_t chip_id);

// The member's content for a scene with a response error: its DRNU parameter file followed
// by its distance-images file (what tof_scene::write_calibration writes for calibration set
// `set`).
std::vector<uint8_t> calib_member_data(const tof_scene &scene, uint16_t wafer_id, uint16_t chip_id,
                                       int set);

}  // namespace vexa_sim
