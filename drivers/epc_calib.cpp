// SPDX-License-Identifier: Apache-2.0
// EPC calibration package retrieval: the driver's calib_load, the capture of the package in
// data-upload mode, its parse and extraction, and the split of the calibration member.
#include "drivers/epc_calib.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_epc.h>
#include "core/calib_status.h"
#include "core/file_ptr.h"
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/path.h"
#include "drivers/epc_state.h"
#include "drivers/zip_extract.h"
#include "epc/epc_core.h"

namespace vexa::epc_drv {

namespace {

constexpr const char *kPackageFile = "calibration.bin";
constexpr const char *kArchiveFile = "tmp.zip";
constexpr const char *kMemberStem = "calib_and_param";
constexpr size_t kMemberStemLen = 15;  // names are told apart over these characters only
constexpr const char *kMemberSuffix = ".bin";

// Ready-list capacity while the package is captured (40 nominal frames); left so afterwards.
constexpr uint32_t kUploadFrameBuffer = 12288000;
constexpr uint8_t kModeNormal = 0;
constexpr uint8_t kModeDataUpload = 9;

constexpr size_t kPackageHeaderBytes = 17;
constexpr size_t kCopyPiece = 4096;
// The DRNU parameter file is the member's first (size mod this) bytes.
constexpr uint64_t kImagesBlock = 256;

// Members reported by the extraction callback since process start.
uint32_t g_extracted_count = 0;

// What a retrieval came to, for the camera's calibration state.
struct retrieval_result {
    bool downloaded = false;                  // the package frame arrived
    int32_t reason = VEXA_CALIB_REASON_NONE;  // the failure that ended it, if any
};

// What parameter 8 says about the package in flash (little-endian value bytes).
struct calib_info {
    uint8_t valid = 0;
    uint32_t version = 0;
    uint32_t fsize = 0;  // package bytes
    uint32_t valid_size = 0;
    uint16_t ck_sum = 0;
};

calib_info _calib_info_of(const vexa_param_entry &e) {
    const std::span<const uint8_t> v(e.param_val);
    calib_info ci;
    ci.valid = v[0];
    ci.version = le::get_u32(v, 3);
    ci.fsize = le::get_u32(v, 7);
    ci.valid_size = le::get_u32(v, 11);
    ci.ck_sum = le::get_u16(v, 15);
    return ci;
}

bool _set_mode(vexa_device *dev, uint8_t mode) {
    vexa_param_entry e{};
    e.param_id = VEXA_PARAM_DEV_MODE;
    e.param_len = 1;
    e.param_val[0] = mode;
    return vexa_param_batch_set(dev, &e, 1) == 1;
}

// Where the chip id naming the calibration member comes from: the camera's parameter 7
// (read when the member search starts), or a fixed value when there is no camera.
struct chip_id_source {
    vexa_device *dev = nullptr;
    uint16_t fixed = 0;
};

uint16_t _chip_id(const chip_id_source &src) {
    if (src.dev == nullptr) return src.fixed;
    vexa_param_entry e{};
    e.param_id = VEXA_PARAM_CHIP_INFO;
    // A failed read leaves the zeroed value: chip id 0. Only the first 15 characters of the
    // expected name are compared, so the id never decides which member is split.
    vexa_param_batch_get(src.dev, &e, 1);
    return le::get_u16(e.param_val, 2);
}

// The prefix seen as a folder: the members are extracted into it and searched in it.
std::string _prefix_folder(const char *prefix) {
    std::string folder = path_in_prefix(prefix, "");
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
    return folder;
}

bool _is_member_name(const std::string &name) {
    const size_t suffix_len = std::strlen(kMemberSuffix);
    return name.size() >= kMemberStemLen + suffix_len &&
           name.compare(0, kMemberStemLen, kMemberStem) == 0 &&
           name.compare(name.size() - suffix_len, suffix_len, kMemberSuffix) == 0;
}

// Regular files of the folder named "calib_and_param*.bin", sorted by name so that the
// first one listed does not depend on the file system's order. Symbolic links are left
// out: the split reads and deletes what it finds.
std::vector<std::string> _list_members(const std::string &folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        const fs::file_type type = it->symlink_status(sec).type();
        if (sec || type != fs::file_type::regular) continue;
        std::string name = it->path().filename().string();
        if (_is_member_name(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Copies up to `len` bytes from in to out in pieces; returns the bytes copied (fewer when
// in ends first).
uint64_t _copy(std::FILE *in, std::FILE *out, uint64_t len) {
    uint8_t piece[kCopyPiece];
    uint64_t done = 0;
    while (done < len) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, sizeof piece));
        const size_t got = std::fread(piece, 1, want, in);
        if (got == 0) break;
        std::fwrite(piece, 1, got, out);
        done += got;
        if (got < want) break;
    }
    return done;
}

// The split behind _parse_file_ex: NONE once the member was read (a member of whole blocks
// included), NOT_WRITABLE when an output cannot be created, PACKAGE_UNUSABLE when the member
// cannot be read.
int32_t _split_member(const char *prefix, const epc_state &st, const char *member_path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(member_path, ec);
    const uint64_t member_bytes = ec ? 0 : static_cast<uint64_t>(size);
    const int set = g_epc_ext_mod != 0 ? 0 : 1;
    const std::string images = path_in_prefix(prefix, st.drnu_images_name[set]);
    const std::string param = path_in_prefix(prefix, st.drnu_param_name[set]);

    // Both outputs are created before the member is read: a member that cannot be split
    // leaves them empty.
    file_ptr param_out = create_regular_file(param.c_str());
    if (param_out == nullptr) {
        ZQ_ERR("[%s] %s open failed\n", "_parse_file_ex", param.c_str());
        return VEXA_CALIB_REASON_NOT_WRITABLE;
    }
    file_ptr images_out = create_regular_file(images.c_str());
    if (images_out == nullptr) {
        ZQ_ERR("[%s] %s open failed\n", "_parse_file_ex", images.c_str());
        return VEXA_CALIB_REASON_NOT_WRITABLE;
    }
    file_ptr member = open_regular_file(member_path);
    if (member == nullptr) {
        ZQ_ERR("[%s] %s open failed\n", "_parse_file_ex", member_path);
        return VEXA_CALIB_REASON_PACKAGE_UNUSABLE;
    }

    const uint64_t len = member_bytes % kImagesBlock;
    uint8_t head[kImagesBlock];
    const size_t got = len > 0 ? std::fread(head, 1, static_cast<size_t>(len), member.get()) : 0;
    if (got >= 1) {
        std::fwrite(head, 1, got, param_out.get());
        _copy(member.get(), images_out.get(), member_bytes - len);
        member.reset();
        std::remove(member_path);
    }
    return VEXA_CALIB_REASON_NONE;
}

// Member search: split the first listed member whose name matches the expected one.
// Returns -1 when the folder holds no member at all; reason receives why no split was made.
int32_t _parase_file(const char *prefix, const epc_state &st, const chip_id_source &src,
                     int32_t &reason) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "calib_and_param_%03i.bin",
                  static_cast<int>(_chip_id(src)));
    const std::string folder = _prefix_folder(prefix);
    const std::vector<std::string> names = _list_members(folder);
    if (names.empty()) {
        const std::string pattern = folder + "calib_and_param*.bin";
        ZQ_ERR("[%s] cann't find file in %s\n", "_parase_file", pattern.c_str());
        reason = VEXA_CALIB_REASON_PACKAGE_UNUSABLE;
        return -1;
    }
    // Members whose names all differ from the expected one leave nothing split.
    reason = VEXA_CALIB_REASON_PACKAGE_UNUSABLE;
    for (const std::string &name : names) {
        ZQ_DBG("[%s] find:%s\n", "_parase_file", name.c_str());
        if (std::strncmp(name.c_str(), expected, kMemberStemLen) != 0) {
            ZQ_TRC("[%s] try to find next\n", "_parase_file");
            continue;
        }
        ZQ_DBG("[%s] parse...\n", "_parase_file");
        const std::string member = folder + name;
        reason = _split_member(prefix, st, member.c_str());
        if (reason != VEXA_CALIB_REASON_NONE)
            ZQ_DBG("[%s] parse fail: %s\n", "_parase_file", member.c_str());
        break;
    }
    return 0;
}

// Copies the package payload into the archive file. Returns false when the archive cannot
// be created. The payload length is the header's word, but never more than the package
// file holds: a short package yields a short (and then unreadable) archive.
bool _write_archive(std::FILE *pkg, uint32_t payload_len, const std::string &archive) {
    file_ptr out = create_regular_file(archive.c_str());
    if (out == nullptr) {
        ZQ_ERR("[%s] %s open failed\n", "_calib_pk_parse", archive.c_str());
        return false;
    }
    const uint64_t copied = _copy(pkg, out.get(), payload_len);
    if (copied < payload_len)
        ZQ_WRN("[%s] payload cut short: %u of %u bytes\n", "_calib_pk_parse",
               static_cast<uint32_t>(copied), payload_len);
    return true;
}

// The package parse on "calibration.bin" in prefix, then the member search and the
// clean-up of the temporary files. Returns why no member was split (NONE when one was).
int32_t _calib_pk_parse(const char *prefix, const epc_state &st, const chip_id_source &src) {
    const std::string package = path_in_prefix(prefix, kPackageFile);
    const std::string archive = path_in_prefix(prefix, kArchiveFile);
    // Every way out before the split is a package that yields no calibration, except the
    // archive that cannot be created.
    int32_t reason = VEXA_CALIB_REASON_PACKAGE_UNUSABLE;
    do {
        bool archived = false;
        {
            file_ptr pkg = open_regular_file(package.c_str());
            if (pkg == nullptr) {
                ZQ_ERR("[%s] %s open failed\n", "_calib_pk_parse", package.c_str());
                break;
            }
            uint8_t header[kPackageHeaderBytes] = {};
            const size_t got = std::fread(header, 1, sizeof header, pkg.get());
            if (got >= 1 && header[0] == 0) {
                ZQ_DBG("[%s] Data not valid\n", "_calib_pk_parse");
                break;
            }
            if (header[2] != 1) {
                ZQ_WRN("[%s] No zip used\n", "_calib_pk_parse");
                break;
            }
            archived = _write_archive(pkg.get(), le::get_u32(header, 11), archive);
        }
        if (!archived) {
            reason = VEXA_CALIB_REASON_NOT_WRITABLE;
            break;
        }

        int32_t members_expected = 1;
        const std::string folder = _prefix_folder(prefix);
        if (zip_extract(archive.c_str(), folder.c_str(), on_extract_to_folder_entry,
                        &members_expected) < 0) {
            // The archive stays for inspection; nothing of a refused package is split.
            ZQ_ERR("[%s] %s zip failed\n", "_calib_pk_parse", archive.c_str());
            break;
        }
        ZQ_DBG("[%s] unzip %s OK\n", "_calib_pk_parse", archive.c_str());
        if (_parase_file(prefix, st, src, reason) != 0)
            ZQ_DBG("[%s] _parase_file failed\n", "_calib_pk_parse");
        std::remove(archive.c_str());
    } while (false);
    std::remove(package.c_str());
    return reason;
}

// Writes the captured package to "calibration.bin"; a file that cannot be created (false)
// leaves nothing for the parse to find.
bool _save_package(const std::string &path, const uint8_t *data, size_t len) {
    file_ptr out = create_regular_file(path.c_str());
    if (out == nullptr) return false;
    if (len > 0) std::fwrite(data, 1, len, out.get());
    return true;
}

// The retrieval: data-upload mode, the package as one frame, its parse, back to mode 0.
// Returns true once the camera described a valid package of a size it could be given a
// buffer for, whatever happened to the capture and the parse; result tells what did.
bool _load_calib_data(vexa_driver *drv, const epc_state &st, retrieval_result &result) {
    vexa_device *dev = drv->dev;
    vexa_cap_set_frame_buffer(dev, nullptr, kUploadFrameBuffer);
    vexa_cap_set_callback_on_error(dev, nullptr);
    vexa_cap_set_callback_on_frame_ready(dev, nullptr);

    if (!_set_mode(dev, kModeDataUpload)) {
        ZQ_ERR("[%s]  set mode to DATA_UP failed!\n", "_load_calib_data");
        result.reason = VEXA_CALIB_REASON_CAMERA_EXCHANGE;
        return false;
    }
    vexa_param_entry info_param{};
    info_param.param_id = VEXA_PARAM_CALIB_INFO;
    if (vexa_param_batch_get(dev, &info_param, 1) != 1) {
        ZQ_ERR("[%s]  get param of calib data failed!\n", "_load_calib_data");
        result.reason = VEXA_CALIB_REASON_CAMERA_EXCHANGE;
        _set_mode(dev, kModeNormal);
        return false;
    }
    const calib_info ci = _calib_info_of(info_param);
    if (ci.valid != 1) {
        ZQ_DBG("[%s] %s: fsize:%d, valid data size:%d, ck_sum:%d, version:%d\n", "_load_calib_data",
               "Calib data not valid", static_cast<int32_t>(ci.fsize),
               static_cast<int32_t>(ci.valid_size), static_cast<int32_t>(ci.ck_sum),
               static_cast<int32_t>(ci.version));
        result.reason = VEXA_CALIB_REASON_NO_PACKAGE;
        _set_mode(dev, kModeNormal);
        return false;
    }
    // The size comes from the camera: a word of up to 4 GiB must not become an allocation.
    if (ci.fsize > kMaxPackageBytes) {
        ZQ_ERR("[%s] calib package of %u bytes is above %u bytes\n", "_load_calib_data", ci.fsize,
               kMaxPackageBytes);
        result.reason = VEXA_CALIB_REASON_PACKAGE_REFUSED;
        _set_mode(dev, kModeNormal);
        return false;
    }
    // Zero-filled: a frame shorter than the announced size leaves zeros, not stale heap
    // bytes, in the package file.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[ci.fsize]());
    if (buffer == nullptr) {
        result.reason = VEXA_CALIB_REASON_PACKAGE_REFUSED;
        _set_mode(dev, kModeNormal);
        return false;
    }

    vexa_cap_start(dev);
    vexa_frame_meta info{};
    const int32_t n = vexa_cap_get_frames(dev, 1, buffer.get(), ci.fsize, &info);
    ZQ_DBG("[%s] get %d frames: [%u, %ux%u, %u]\n", "_load_calib_data", n,
           static_cast<uint32_t>(info.frame_idx), info.width, info.height,
           static_cast<uint32_t>(info.frame_format));
    if (n != 1) {
        ZQ_DBG("[%s] capturing is stopped due to some error!\n", "_load_calib_data");
        result.reason = VEXA_CALIB_REASON_CAMERA_EXCHANGE;
        buffer.reset();
    } else {
        result.downloaded = true;
        const std::string package = path_in_prefix(kPackageFile);
        const bool saved = _save_package(package, buffer.get(), ci.fsize);
        buffer.reset();
        const int32_t parsed =
            _calib_pk_parse(vexa_path_get(), st, chip_id_source{.dev = dev, .fixed = 0});
        result.reason = saved ? parsed : VEXA_CALIB_REASON_NOT_WRITABLE;
    }
    vexa_cap_stop(dev);
    _set_mode(dev, kModeNormal);
    return true;
}

// Hands the state to the camera's record and says at WRN what an uncalibrated camera means
// for its user: the open succeeds either way.
void _publish(vexa_device *dev, const vexa_calib_status &status, const char *who) {
    calib_status_report(dev, status);
    if (status.state == VEXA_CALIB_NOT_CALIBRATED)
        ZQ_WRN("[%s] calibration not applied (%s): distances are not calibrated\n", who,
               vexa_calib_reason_text(status.reason));
}

}  // namespace

int on_extract_to_folder_entry(const char *name, void *arg) {
    ++g_extracted_count;
    const int32_t of = arg != nullptr ? *static_cast<const int32_t *>(arg) : 0;
    ZQ_DBG("[%s] Extracted: %s (%d of %d)\n", "on_extract_to_folder_entry", name,
           static_cast<int32_t>(g_extracted_count), of);
    return 0;
}

int32_t _parse_file_ex(const char *prefix, const epc_state &st, const char *member_path) {
    return _split_member(prefix, st, member_path) == VEXA_CALIB_REASON_NONE ? 1 : 0;
}

int32_t parse_calib_package(const char *prefix, const epc_state &st, uint16_t chip_id) {
    return _calib_pk_parse(prefix, st, chip_id_source{.dev = nullptr, .fixed = chip_id});
}

void report_calib_status(vexa_driver *drv, vexa_calib_status status, const char *who) {
    if (drv == nullptr || drv->dev == nullptr) return;
    // The configuration switches DRNU correction on exactly when it loaded the tables of the
    // set's distance images, so the switch right after it tells whether they are in force.
    const bool loaded = calculationGetEnableDRNU() != 0;
    status.state = loaded ? VEXA_CALIB_CALIBRATED : VEXA_CALIB_NOT_CALIBRATED;
    status.num_distances = loaded ? calibrateGetNumDistances() : 0;
    if (loaded)
        status.reason = VEXA_CALIB_REASON_NONE;
    else if (status.reason == VEXA_CALIB_REASON_NONE)
        status.reason = VEXA_CALIB_REASON_FILES_UNREADABLE;
    status.param_found = open_regular_file(status.param_path) != nullptr ? 1 : 0;
    _publish(drv->dev, status, who);
}

int32_t calib_load(vexa_driver *drv, void *, int32_t, int32_t) {
    epc_state *st = state_of(drv);
    vexa_calib_status status{};
    // No driver state: the set-up failed, and there is no core to configure either. The
    // entry still names the camera being opened when its set-up got that far.
    if (st == nullptr || drv->dev == nullptr) {
        if (drv != nullptr && drv->dev != nullptr) {
            status.state = VEXA_CALIB_NOT_CALIBRATED;
            status.reason = VEXA_CALIB_REASON_DRIVER_SETUP;
            status.set = -1;
            _publish(drv->dev, status, "calib_load");
        }
        return -1;
    }
    for (int32_t set = 0; set < EPC_CALIB_SET_COUNT; ++set) {
        calibrationGetDistanceImagesName(st->drnu_images_name[set], set);
        calibrationGetParamName(st->drnu_param_name[set], set);
    }
    const int32_t set = g_epc_ext_mod != 0 ? 0 : 1;
    status.set = set;
    std::snprintf(status.images_path, sizeof status.images_path, "%s",
                  path_in_prefix(st->drnu_images_name[set]).c_str());
    std::snprintf(status.param_path, sizeof status.param_path, "%s",
                  path_in_prefix(st->drnu_param_name[set]).c_str());

    int32_t rc = 0;
    if (calibrationDataFileCheck(set) == 0) {
        // The set-up's configuration has loaded the files already.
        status.found = 1;
    } else {
        retrieval_result r;
        if (_load_calib_data(drv, *st, r))
            vexa::epc::configure_camera();
        else
            rc = -1;
        status.downloaded = r.downloaded ? 1 : 0;
        status.reason = r.reason;
    }
    report_calib_status(drv, status, "calib_load");
    return rc;
}

}  // namespace vexa::epc_drv
