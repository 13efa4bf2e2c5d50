// Shared pieces of the lens tests: a fresh working directory per case with a debug-level
// log file whose text the cases inspect.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "vexa_log.h"

namespace lens_test {

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
        ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    }
    void TearDown() override { zq_log_disable(); }

    // Everything logged so far; the file is closed and reopened for appending around it.
    std::string log_text() {
        zq_log_disable();
        std::string text = vexa_test::read_file("t.log");
        zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log");
        return text;
    }
    bool logged(const std::string &what) { return log_text().find(what) != std::string::npos; }

    vexa_test::TempDir dir_;
};

}  // namespace lens_test
