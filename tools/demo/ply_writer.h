// SPDX-License-Identifier: Apache-2.0
// Point clouds as binary little-endian PLY files (one vertex of x, y, z floats per point)
// for vexa-demo.
#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace vexa_demo {

// Writes the points packed in xyz (x, y, z of point 0, then point 1, ...) with a header
// naming `comment`. xyz must hold whole points. False with a reason in err otherwise or when
// the file cannot be written; a half-written file is removed.
bool write_ply_xyz(const std::filesystem::path &path, std::span<const float> xyz,
                   const std::string &comment, std::string &err);

}  // namespace vexa_demo
