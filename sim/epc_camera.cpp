// SPDX-License-Identifier: Apache-2.0
// The virtual camera's EPC personality: the identity that binds the EPC driver, the demo
// scene, and the calibration package and DCS stream that go with a scene.
#include "sim/epc_camera.h"

#include "core/le_bytes.h"

namespace vexa_sim {

namespace {

// What the host programs at start-up and what the camera powers on with here, so that the
// DCS stream shows the scene's amplitudes before and after the host's set-up alike.
constexpr uint16_t kPowerOnIntgUs = 700;

}  // namespace

camera_firmware::identity epc_identity(const epc_camera_options &o) {
    camera_firmware::identity id;
    id.product = "VX-E2-" + o.fw_version_text;
    id.chip_info[0] = o.part_version;
    id.chip_info[1] = o.chip_id;
    id.chip_info[2] = o.wafer_id;
    id.chip_info[3] = 0;
    return id;
}

std::shared_ptr<tof_scene> demo_scene() {
    auto s = std::make_shared<tof_scene>(320, 240);
    // Distances stay inside the shortest unambiguous range the host uses (4.16 m at 36 MHz)
    // and inside the calibrated range (from 0.295 m).
    s->fill(3.5f, 200.0f);                       // back wall
    s->fill(2.0f, 600.0f, 0, 0, 160, 120);       // top left
    s->fill(1.0f, 1000.0f, 160, 0, 320, 120);    // top right
    s->fill(0.5f, 1500.0f, 100, 140, 220, 220);  // a box close to the camera
    s->fill(3.5f, 0.0f, 20, 160, 60, 200);
    s->fill(1.5f, 1200.0f, 260, 160, 300, 200);
    s->mark(tof_scene::pixel_kind::dark, 20, 160, 60, 200);
    s->mark(tof_scene::pixel_kind::saturated, 260, 160, 300, 200);
    return s;
}

std::shared_ptr<tof_scene> banded_scene() {
    auto s = std::make_shared<tof_scene>(320, 240);
    const float metres[] = {0.8f, 1.9f, 3.3f, 6.1f};
    for (uint16_t b = 0; b < 4; ++b)
        s->fill(metres[b], 1000.0f + 150.0f * b, 0, static_cast<uint16_t>(b * 60), 320,
                static_cast<uint16_t>(b * 60 + 60));
    s->mark(tof_scene::pixel_kind::dark, 20, 100, 60, 140);
    s->mark(tof_scene::pixel_kind::saturated, 260, 100, 300, 140);
    return s;
}

int epc_calibration_set(const epc_camera_options &o) {
    return o.fw_version_text.compare(0, 3, "2.0") == 0 ? 0 : 1;
}

std::unique_ptr<tof_frame_source> epc_stream(camera_firmware &fw,
                                             std::shared_ptr<const tof_scene> scene,
                                             const epc_camera_options &o) {
    return tof_frame_source::for_camera(fw, std::move(scene), o.stream);
}

namespace {

void install_power_on_intg(camera_firmware &fw) {
    std::vector<uint8_t> intg(2);
    vexa::le::put_u16(intg, 0, kPowerOnIntgUs);
    fw.set_param(13, std::move(intg));
}

}  // namespace

std::shared_ptr<const tof_sensor> epc_physical_sensor(const epc_camera_options &o) {
    return std::make_shared<tof_sensor>(static_cast<uint32_t>(o.lens.img_w),
                                        static_cast<uint32_t>(o.lens.img_h), o.pixel,
                                        o.calibration);
}

physical_frame_source *install_epc_physical(camera_firmware &fw,
                                            std::shared_ptr<const physical_scene> scene,
                                            std::shared_ptr<const tof_sensor> sensor,
                                            const epc_camera_options &o) {
    std::vector<uint8_t> package;
    if (o.has_package) {
        std::vector<uint8_t> member = sensor->drnu_param_bytes();
        const std::vector<uint8_t> images = sensor->drnu_images_bytes();
        member.insert(member.end(), images.begin(), images.end());
        const std::string lens = lens_param_file_text(o.lens);
        package = make_calib_package(
            make_zip({{calib_member_name(o.chip_id), std::move(member)},
                      {kLensParamFileName, std::vector<uint8_t>(lens.begin(), lens.end())}}));
    }
    fw.set_calibration_package(std::move(package));
    install_power_on_intg(fw);
    auto src = physical_frame_source::for_camera(fw, std::move(scene), std::move(sensor),
                                                 o.physical_stream);
    physical_frame_source *raw = src.get();
    fw.set_frame_source(std::move(src));
    return raw;
}

void install_epc_personality(camera_firmware &fw, std::shared_ptr<tof_scene> scene,
                             const epc_camera_options &o) {
    if (o.scene_kind == epc_scene_kind::physical) {
        install_epc_physical(fw, physical_scene::room(o.lens), epc_physical_sensor(o), o);
        return;
    }
    if (!scene->has_response_error())
        scene->set_response_error(o.calibration, o.response_seed, o.response_max_offset,
                                  o.response_max_spacing);
    std::vector<uint8_t> package;
    if (o.has_package) {
        const std::vector<uint8_t> member =
            calib_member_data(*scene, o.wafer_id, o.chip_id, epc_calibration_set(o));
        package = make_calib_package(make_zip({{calib_member_name(o.chip_id), member}}));
    }
    fw.set_calibration_package(std::move(package));
    install_power_on_intg(fw);
    fw.set_frame_source(epc_stream(fw, std::move(scene), o));
}

}  // namespace vexa_sim
