// SPDX-License-Identifier: Apache-2.0
// Device-test fixture of the C++ wrapper: virtual cameras (plain or EPC) in a fresh directory
// under a vexa::library session, started after the testbed and ended before it, whose log
// file keeps every line. The tests link the shared library as an application does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vexa/vexa_log.h>
#include <vexa/vexa.hpp>
#include "support/epc_fixture.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

namespace vexa_test {

// Waits of the tests: far beyond any frame period, so a loaded machine only slows them.
inline constexpr std::chrono::milliseconds kFrameWait{60000};

// Runs f, which must throw vexa::error naming `call` with result `code`.
template <class F>
void expect_error(F &&f, std::string_view call, int32_t code) {
    try {
        f();
        ADD_FAILURE() << "no vexa::error (expected " << call << ", " << code << ")";
    } catch (const vexa::error &e) {
        EXPECT_EQ(std::string_view(e.call()), call) << e.what();
        EXPECT_EQ(e.code(), code) << e.what();
    }
}

class WrapperTest : public WithEpcCameras<TestbedTest> {
protected:
    void SetUp() override {
        WithEpcCameras<TestbedTest>::SetUp();
        if (HasFatalFailure()) return;
        lib_.emplace(kLogFile);
        lib_->set_log_levels(ZQ_LOG_SILENT, ZQ_LOG_TRC, ZQ_LOG_SILENT);
    }

    void TearDown() override {
        if (HasFailure()) report_log(dir_.path() / kLogFile);
        lib_.reset();
        WithEpcCameras<TestbedTest>::TearDown();
    }

    vexa::library &lib() { return *lib_; }

    std::string log() const { return read_file(dir_.path() / kLogFile); }

    TempDir dir_;
    // Reset by a case that ends the session itself; cameras of a case close before TearDown.
    std::optional<vexa::library> lib_;
};

}  // namespace vexa_test
