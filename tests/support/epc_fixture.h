// SPDX-License-Identifier: Apache-2.0
// Device-test fixture for EPC cameras: a CameraTest (or another TestbedTest) that adds virtual
// cameras with the EPC personality (identity "VX-E2-<version>", calibration package in flash,
// DCS stream of a scene) and keeps a handle on each one's scene and stream.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "sim/epc_camera.h"
#include "support/camera_fixture.h"

namespace vexa_test {

// One EPC camera added by EpcCameraTest. The references stay valid until the test ends
// (the stream until someone installs another frame source on the firmware).
struct epc_camera_handle {
    vexa_sim::virtual_camera *camera = nullptr;
    std::shared_ptr<vexa_sim::tof_scene> scene;  ///< with the response error of the options
    vexa_sim::tof_frame_source *stream = nullptr;
    vexa_sim::epc_camera_options options;
};

// Base: TestbedTest or a fixture built on it (CameraTest for the library started as
// LibraryTest starts it).
template <class Base>
class WithEpcCameras : public Base {
protected:
    // Adds a virtual EPC camera at `where` (its identity is replaced by the EPC one) showing
    // `scene`; the test fails at once if the testbed refuses it. The scene gets the response
    // error of `o` unless it has one, and the package in flash carries the files undoing it.
    vexa_sim::virtual_camera &add_epc_camera(
        const vexa_sim::epc_camera_options &o = {},
        std::shared_ptr<vexa_sim::tof_scene> scene = vexa_sim::demo_scene(),
        vexa_sim::camera_options where = {}) {
        where.id = vexa_sim::epc_identity(o);
        vexa_sim::virtual_camera &cam = this->add_camera(where);
        vexa_sim::camera_firmware &fw = cam.firmware();
        vexa_sim::install_epc_personality(fw, scene, o);
        // The same stream again, now with a handle kept on it.
        auto stream = vexa_sim::epc_stream(fw, scene, o);
        vexa_sim::tof_frame_source *raw = stream.get();
        fw.set_frame_source(std::move(stream));
        epc_.push_back({&cam, std::move(scene), raw, o});
        return cam;
    }

    // The EPC cameras added so far, oldest first; epc() is the newest.
    const std::vector<epc_camera_handle> &epc_cameras() const { return epc_; }
    const epc_camera_handle &epc() const {
        if (epc_.empty()) std::abort();  // no EPC camera added: a broken test
        return epc_.back();
    }
    vexa_sim::virtual_camera &epc_camera() const { return *epc().camera; }
    vexa_sim::camera_firmware &epc_firmware() const { return epc().camera->firmware(); }
    vexa_sim::tof_scene &epc_scene() const { return *epc().scene; }
    vexa_sim::tof_frame_source &epc_stream() const { return *epc().stream; }

    // Temperatures in the newest camera's next frame headers (and in its scene's drift).
    void set_epc_temperatures(int16_t sensor_dC, uint16_t ib_dC) const {
        epc_stream().set_temperatures(sensor_dC, ib_dC);
    }

private:
    std::vector<epc_camera_handle> epc_;
};

class EpcCameraTest : public WithEpcCameras<CameraTest> {};

}  // namespace vexa_test
