// SPDX-License-Identifier: Apache-2.0
// The named scenes of the virtual EPC camera.
#include "sim/scene_catalog.h"

#include <array>
#include <utility>

#include "sim/epc_camera.h"

namespace vexa_sim {

namespace {

struct named_scene {
    std::string_view name;
    std::shared_ptr<tof_scene> (*make)();
};

// The default first.
constexpr std::array kScenes = {
    named_scene{kDefaultSceneName, demo_scene},
    named_scene{"banded", banded_scene},
};

}  // namespace

std::shared_ptr<tof_scene> make_named_scene(std::string_view name) {
    for (const named_scene &s : kScenes)
        if (s.name == name) return s.make();
    return nullptr;
}

std::vector<std::string> scene_names() {
    std::vector<std::string> out;
    out.reserve(kScenes.size());
    for (const named_scene &s : kScenes)
        out.emplace_back(s.name);
    return out;
}

}  // namespace vexa_sim
