// SPDX-License-Identifier: Apache-2.0
// The library started for the life of one object, as the command-line programs use it.
#pragma once

#include <vexa/vexa.hpp>

namespace vexa_tool {

// vexa_init in the constructor, vexa_uninit when the session and every camera opened through
// it are gone, so every way out of a command ends the library (and closes its log) exactly
// once.
using library_session = vexa::library;

}  // namespace vexa_tool
