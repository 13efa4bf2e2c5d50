// SPDX-License-Identifier: Apache-2.0
// The script parser: words split at blanks, checked against each verb's argument count.
#include "viewer/script.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vexa_viewer {

namespace {

// Turns a script file into a list of steps, reading line by line and holding every verb and its
// argument count against one fixed table. What the arguments mean is left to the code that runs
// the steps. The first bad line ends the parse, and the steps read before it stay in the caller's
// vector.
struct verb_shape {
    std::string_view verb;
    std::size_t args;
};

constexpr std::array<verb_shape, 23> kVerbs = {{
    {"wait-camera", 0},  {"wait-frames", 1}, {"view", 1},       {"orbit", 2},  {"pan", 2},
    {"zoom", 1},         {"colour-by", 1},   {"point-size", 1}, {"range", 2},  {"set", 2},
    {"expect-param", 2}, {"screenshot", 1},  {"snapshot", 1},   {"record", 1}, {"record-stop", 0},
    {"play", 0},         {"pause", 0},       {"step", 0},       {"seek", 1},   {"loop", 1},
    {"stats", 1},        {"reset-stats", 0}, {"quit", 0},
}};

}  // namespace

bool parse_script(const std::string &path, std::vector<script_step> *steps, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        // Counted before blank and comment lines are skipped, so messages give the number an
        // editor shows.
        ++line;
        std::istringstream words(text);
        script_step s;
        s.line = line;
        // Extraction skips leading blanks, so an indented # is a comment too; after a verb, # is
        // an ordinary argument.
        if (!(words >> s.verb) || s.verb.front() == '#') continue;
        for (std::string w; words >> w;)
            s.args.push_back(w);
        bool known = false;
        for (const verb_shape &v : kVerbs) {
            if (v.verb != s.verb) continue;
            known = true;
            if (v.args != s.args.size()) {
                *error = "line " + std::to_string(line) + ": " + s.verb + " takes " +
                         std::to_string(v.args) + " argument(s)";
                return false;
            }
        }
        if (!known) {
            *error = "line " + std::to_string(line) + ": unknown command " + s.verb;
            return false;
        }
        steps->push_back(std::move(s));
    }
    return true;
}

}  // namespace vexa_viewer
