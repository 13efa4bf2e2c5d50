// SPDX-License-Identifier: Apache-2.0
// The named scenes of the virtual EPC camera.
#include "sim/scene_catalog.h"

#include <array>
#include <utility>

namespace vexa_sim {

namespace {

// An entry that leaves out `kind` is synthetic, as "demo" and "banded" do; "physical" must set it,
// since its factory is the same as the default's.
struct named_scene {
    std::string_view name;
    std::shared_ptr<tof_scene> (*make)();
    epc_scene_kind kind = epc_scene_kind::synthetic;
};

// The default first.
constexpr std::array kScenes = {
    named_scene{kDefaultSceneName, demo_scene},
    named_scene{"banded", banded_scene},
    named_scene{"physical", demo_scene, epc_scene_kind::physical},
};

}  // namespace

std::shared_ptr<tof_scene> make_named_scene(std::string_view name) {
    for (const named_scene &s : kScenes)
        if (s.name == name) return s.make();
    // The match is exact and case-sensitive: "Demo" ends here, not at the default scene.
    return nullptr;
}

epc_scene_kind named_scene_kind(std::string_view name) {
    for (const named_scene &s : kScenes)
        if (s.name == name) return s.kind;
    // An unknown name gets the same answer as "banded", so only a null from make_named_scene()
    // reveals it.
    return epc_scene_kind::synthetic;
}

std::vector<std::string> scene_names() {
    std::vector<std::string> out;
    out.reserve(kScenes.size());
    for (const named_scene &s : kScenes)
        out.emplace_back(s.name);
    return out;
}

}  // namespace vexa_sim
