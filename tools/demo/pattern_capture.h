// SPDX-License-Identifier: Apache-2.0
// vexa-demo's capture from a camera streaming the virtual camera's test pattern: a few
// frames fetched one at a time, every byte checked against what the camera sent.
#pragma once

#include <string>

#include <vexa/vexa.h>

namespace vexa_demo {

// Starts capture, fetches the frames, checks them and stops again; prints one line. False
// with a reason in err on the first frame missing or damaged.
bool capture_pattern_frames(vexa_device *dev, std::string &err);

}  // namespace vexa_demo
