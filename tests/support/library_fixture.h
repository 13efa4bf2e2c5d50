// SPDX-License-Identifier: Apache-2.0
// Library-test fixture: the library started for one case in a fresh directory of its own, the
// working directory and so the default path prefix ".\", with its log file read back by the
// case. Every test that starts the library uses it; the device fixture builds on it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <vexa/vexa.h>
#include <vexa/vexa_log.h>
#include "support/temp_dir.h"

namespace vexa_test {

inline constexpr const char *kLogFile = "library-test.log";

// What the library logged explains most failures: the end of the log file, on standard error.
inline void report_log(const std::filesystem::path &file) {
    const std::string text = read_file(file);
    std::cerr << "---- library log (last 6000 bytes) ----\n"
              << (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
}

// Base is any gtest fixture (default constructible); its SetUp runs before the library starts
// and its TearDown after the library ended. Use LibraryTest unless a case needs both a fixture
// of its own and the library.
template <class Base>
class WithLibrary : public Base {
protected:
    // file_level: threshold of the log file, ZQ_LOG_TRC for every line. The console and the
    // USB library stay silent.
    explicit WithLibrary(uint32_t file_level = ZQ_LOG_TRC) : file_level_(file_level) {}

    void SetUp() override {
        Base::SetUp();
        vexa_init(kLogFile);
        set_log_level(file_level_);
    }

    void TearDown() override {
        if (::testing::Test::HasFailure()) report_log(dir_.path() / kLogFile);
        vexa_uninit();
        Base::TearDown();
    }

    // Threshold of the log file from now on (the file stays open).
    static void set_log_level(uint32_t file_level) {
        vexa_log_cfg(ZQ_LOG_SILENT, file_level, ZQ_LOG_SILENT);
    }

    // Everything logged so far (the log is flushed line by line).
    std::string log() const { return read_file(dir_.path() / kLogFile); }

    // Whether `text` occurs in the log.
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }

    // Number of times `text` occurs in the log from byte `from` on (e.g. an earlier
    // log().size(), to count only what a step logged).
    size_t log_count(const std::string &text, size_t from = 0) const {
        const std::string whole = log();
        if (from >= whole.size()) return 0;
        size_t n = 0;
        for (size_t at = whole.find(text, from); at != std::string::npos;
             at = whole.find(text, at + 1))
            ++n;
        return n;
    }

    TempDir dir_;

private:
    uint32_t file_level_;
};

class LibraryTest : public WithLibrary<::testing::Test> {
protected:
    using WithLibrary::WithLibrary;
};

}  // namespace vexa_test
