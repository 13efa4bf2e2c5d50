// SPDX-License-Identifier: Apache-2.0
// Scripted sessions (--script FILE): one command per line, run by the window one after
// another while it keeps drawing. Used by the tests and the benchmark; also handy for demos.
//
//   wait-camera                    until a camera streams
//   wait-frames N                  until N more frames have been shown
//   view distance|amplitude|cloud|all
//   orbit YAW PITCH                turn the cloud, degrees
//   pan DX DY                      move the cloud, pixels
//   zoom FACTOR                    below 1 comes closer
//   colour-by distance|amplitude   colour of the cloud's points
//   point-size PIXELS
//   range MIN MAX                  distance colour range, metres
//   set NAME VALUE                 frame-rate FPS, integration-time US, min-amplitude N|off,
//                                  hdr|undistortion|calibration|dcs-check on|off,
//                                  auto-integration PERMILLE|off
//   expect-param ID VALUE          the camera reports VALUE for parameter ID
//   screenshot FILE.png            the whole window
//   snapshot PREFIX                PREFIX.png, PREFIX.ply, PREFIX.pcd of the current frame
//   record FILE | record-stop
//   play | pause | step | seek FRAME | loop on|off   (recordings)
//   stats FILE                     statistics as "key value" lines
//   reset-stats                    counts frames, losses and errors afresh from here
//   quit
// Blank lines and lines starting with '#' are skipped.
#pragma once

#include <string>
#include <vector>

namespace vexa_viewer {

struct script_step {
    int line = 0;
    std::string verb;
    std::vector<std::string> args;
};

// The steps of a script file; false with "line N: reason" for an unknown verb or a wrong
// number of arguments, or when the file cannot be read.
bool parse_script(const std::string &path, std::vector<script_step> *steps, std::string *error);

}  // namespace vexa_viewer
