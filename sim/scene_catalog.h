// SPDX-License-Identifier: Apache-2.0
// The scenes a virtual EPC camera can be given by name (runner option --scene, the C API's
// camera configuration): one table, so that a new scene is one more entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/epc_camera.h"
#include "sim/tof_scene.h"

namespace vexa_sim {

inline constexpr std::string_view kDefaultSceneName = "demo";

// A fresh scene of that name; null for a name the catalogue does not hold.
std::shared_ptr<tof_scene> make_named_scene(std::string_view name);

// How an EPC camera renders the scene of that name: `physical` is the room seen through the
// lens by the pixel model, which ignores the tof_scene make_named_scene() returns for it.
epc_scene_kind named_scene_kind(std::string_view name);

// Every name make_named_scene() knows, in the catalogue's order (the default first).
std::vector<std::string> scene_names();

}  // namespace vexa_sim
