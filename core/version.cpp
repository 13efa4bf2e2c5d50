// SPDX-License-Identifier: Apache-2.0
// The running library's version, as the build configured it.
#include <vexa/vexa_info.h>
#include "vexa_version.h"

extern "C" {

const char *vexa_version(int32_t *major, int32_t *minor, int32_t *patch) {
    if (major != nullptr) *major = VEXA_VERSION_MAJOR;
    if (minor != nullptr) *minor = VEXA_VERSION_MINOR;
    if (patch != nullptr) *patch = VEXA_VERSION_PATCH;
    return VEXA_VERSION_TEXT;
}

}  // extern "C"
