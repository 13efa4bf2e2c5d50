// SPDX-License-Identifier: Apache-2.0
// The ZIP layer of the calibration retrieval: members and sub-folders land in the folder and
// are reported one by one; hostile, oversized and broken archives write nothing elsewhere.
#include "drivers/zip_extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/library_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uint32_t kUnixSymlink = 0120777;
constexpr uint32_t kUnixFifo = 0010644;

struct member {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t unix_mode = 0;  ///< non-zero: stored as Unix external attributes
    bool directory = false;
    bool store = false;  ///< no compression, so that tests can patch the data in place
};

std::vector<uint8_t> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}

member file(std::string name, std::vector<uint8_t> data, bool store = false) {
    member m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.store = store;
    return m;
}

member file(std::string name, const std::string &text) {
    return file(std::move(name), bytes_of(text));
}

member folder_entry(std::string name) {
    member m;
    m.name = std::move(name);
    m.directory = true;
    return m;
}

member special(std::string name, uint32_t unix_mode, const std::string &data) {
    member m = file(std::move(name), data);
    m.unix_mode = unix_mode;
    return m;
}

// Writes the members with libzip. The buffers must stay alive until zip_close, which the
// caller's vector guarantees.
void write_zip(const fs::path &path, const std::vector<member> &members) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr) << err;
    for (const member &m : members) {
        zip_int64_t idx = -1;
        if (m.directory) {
            idx = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t *src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            ASSERT_NE(src, nullptr);
            idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) zip_source_free(src);
        }
        ASSERT_GE(idx, 0) << m.name << ": " << zip_strerror(za);
        const auto i = static_cast<zip_uint64_t>(idx);
        const int stored = m.store ? zip_set_file_compression(za, i, ZIP_CM_STORE, 0) : 0;
        ASSERT_EQ(stored, 0);
        const int attrs = m.unix_mode != 0 ? zip_file_set_external_attributes(
                                                 za, i, 0, ZIP_OPSYS_UNIX, m.unix_mode << 16)
                                           : 0;
        ASSERT_EQ(attrs, 0);
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::vector<uint8_t> read_bytes(const fs::path &p) {
    const std::string s = vexa_test::read_file(p);
    return {s.begin(), s.end()};
}

void write_bytes(const fs::path &p, const std::vector<uint8_t> &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint32_t get_u32(const std::vector<uint8_t> &b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t{b[off + 3]} << 24);
}

void put_u32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b[off + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Rewrites the uncompressed size of every member, in the local headers and the central
// directory alike, so that the archive stays self-consistent while lying about its data.
void patch_uncompressed_size(const fs::path &p, uint32_t size) {
    std::vector<uint8_t> b = read_bytes(p);
    for (size_t at = 0; at + 46 <= b.size(); ++at) {
        const uint32_t sig = get_u32(b, at);
        if (sig == 0x04034b50) put_u32(b, at + 22, size);
        if (sig == 0x02014b50) put_u32(b, at + 24, size);
    }
    write_bytes(p, b);
}

class ZipExtractTest : public vexa_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        fs::create_directory(folder());
    }

    fs::path root() const { return dir_.path(); }
    fs::path folder() const { return dir_.path() / "pfx"; }
    fs::path archive() const { return dir_.path() / "in.zip"; }

    // The working directory holds nothing but the folder, the archive and the log.
    void expect_nothing_outside() const {
        std::set<std::string> top;
        for (const auto &e : fs::directory_iterator(root()))
            top.insert(e.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"pfx", "in.zip", vexa_test::kLogFile}));
    }

    int extract(const std::string &folder_text) {
        reported_.clear();
        return vexa::zip_extract(archive().c_str(), folder_text.c_str(), &ZipExtractTest::record,
                                 this);
    }

    static int record(const char *path, void *arg) {
        static_cast<ZipExtractTest *>(arg)->reported_.emplace_back(path);
        return 0;
    }

    std::vector<std::string> reported_;
};

TEST_F(ZipExtractTest, WritesMembersAndSubFoldersAndReportsEach) {
    // The folder text as the path prefix gives it: with '/', with '\', or with no separator.
    for (const std::string text : {"pfx/", "pfx\\", "pfx"}) {
        SCOPED_TRACE(text);
        fs::remove_all(folder());
        fs::create_directory(folder());
        write_zip(archive(), {file("calib_and_param_042.bin", "member"), folder_entry("sub"),
                              file("sub/deep/inner.bin", "inner"), file("win\\style.bin", "win"),
                              file("empty.bin", "")});
        ASSERT_EQ(extract(text), 0);
        EXPECT_EQ(vexa_test::read_file(folder() / "calib_and_param_042.bin"), "member");
        EXPECT_EQ(vexa_test::read_file(folder() / "sub/deep/inner.bin"), "inner");
        EXPECT_EQ(vexa_test::read_file(folder() / "win/style.bin"), "win");
        EXPECT_TRUE(fs::is_regular_file(folder() / "empty.bin"));
        EXPECT_EQ(fs::file_size(folder() / "empty.bin"), 0u);
        EXPECT_THAT(reported_, ::testing::ElementsAre("pfx/calib_and_param_042.bin", "pfx/sub",
                                                      "pfx/sub/deep/inner.bin", "pfx/win/style.bin",
                                                      "pfx/empty.bin"));
        expect_nothing_outside();
    }
}

TEST_F(ZipExtractTest, EmptyFolderMeansWorkingDirectory) {
    write_zip(archive(), {file("here.bin", "x")});
    ASSERT_EQ(extract(""), 0);
    EXPECT_EQ(vexa_test::read_file(root() / "here.bin"), "x");
    EXPECT_THAT(reported_, ::testing::ElementsAre("here.bin"));
}

TEST_F(ZipExtractTest, OverwritesAnExistingMemberFile) {
    write_bytes(folder() / "m.bin", bytes_of("old and longer"));
    write_zip(archive(), {file("m.bin", "new")});
    ASSERT_EQ(extract("pfx/"), 0);
    EXPECT_EQ(vexa_test::read_file(folder() / "m.bin"), "new");
}

struct hostile_case {
    const char *label;
    member bad;
    const char *reason;
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.label;
}

class ZipHostileTest : public ZipExtractTest, public ::testing::WithParamInterface<hostile_case> {};

// Each hostile member is refused with an ERR line naming it and leaves nothing behind,
// while the good member next to it is still written; the result reports the refusal.
TEST_P(ZipHostileTest, RefusesMemberAndWritesTheRest) {
    member bad = GetParam().bad;
    if (bad.name == "@abs") bad.name = (root() / "abs_escape.bin").string();
    write_zip(archive(), {bad, file("good.bin", "good")});

    EXPECT_EQ(extract("pfx/"), -2);
    EXPECT_THAT(log(),
                HasSubstr("[zip_extract] refused member " + bad.name + ": " + GetParam().reason));
    EXPECT_EQ(vexa_test::tree(folder()), (std::set<std::string>{"good.bin"}));
    EXPECT_THAT(reported_, ::testing::ElementsAre("pfx/good.bin"));
    expect_nothing_outside();
}

INSTANTIATE_TEST_SUITE_P(
    Names, ZipHostileTest,
    ::testing::Values(
        hostile_case{"absolute", file("@abs", "x"), "absolute name"},
        hostile_case{"parent", file("../escape.bin", "x"), "name leaves the folder"},
        hostile_case{"nested_parent", file("dir/../../escape.bin", "x"), "name leaves the folder"},
        hostile_case{"backslash_parent", file("dir\\..\\..\\escape.bin", "x"),
                     "name leaves the folder"},
        hostile_case{"drive", file("C:\\escape.bin", "x"), "absolute name"},
        hostile_case{"symlink", special("link.bin", kUnixSymlink, ".."), "symbolic link"},
        hostile_case{"fifo", special("fifo.bin", kUnixFifo, ""),
                     "neither a regular file nor a folder"}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

// Links planted in the folder beforehand do not redirect the extraction: a folder that is a
// link refuses the member, a member file that is a link is replaced by a regular file.
TEST_F(ZipExtractTest, PlantedLinksDoNotRedirectWrites) {
    fs::create_directory(root() / "outside");
    write_bytes(root() / "outside" / "target.bin", bytes_of("keep"));
    fs::create_directory_symlink(root() / "outside", folder() / "lnk");
    fs::create_symlink(root() / "outside" / "target.bin", folder() / "file.bin");
    write_zip(archive(), {file("lnk/x.bin", "x"), file("file.bin", "new")});

    EXPECT_EQ(extract("pfx/"), -2);
    EXPECT_THAT(log(), HasSubstr("refused member lnk/x.bin"));
    EXPECT_EQ(vexa_test::tree(root() / "outside"), (std::set<std::string>{"target.bin"}));
    EXPECT_EQ(vexa_test::read_file(root() / "outside" / "target.bin"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder() / "file.bin")));
    EXPECT_EQ(vexa_test::read_file(folder() / "file.bin"), "new");
}

TEST_F(ZipExtractTest, RefusesMemberDeclaringMoreThanTheCap) {
    write_zip(archive(), {file("big.bin", bytes_of("tiny"), true)});
    patch_uncompressed_size(archive(), 100u << 20);
    EXPECT_EQ(extract("pfx/"), -2);
    EXPECT_THAT(log(), HasSubstr("refused member big.bin: declared size above the member cap"));
    EXPECT_TRUE(vexa_test::tree(folder()).empty());
}

// A real member one byte past 64 MiB (zeros deflate to almost nothing) and, separately, two
// members that pass the cap only together.
TEST_F(ZipExtractTest, RefusesMembersPastTheSizeCaps) {
    const std::vector<uint8_t> over(vexa::kMaxZipMemberBytes + 1);
    const std::vector<uint8_t> half(vexa::kMaxZipTotalBytes / 2 + 1);
    write_zip(archive(), {file("over.bin", over), file("a.bin", half), file("b.bin", half)});
    EXPECT_EQ(extract("pfx/"), -2);
    EXPECT_THAT(log(), HasSubstr("refused member over.bin: declared size above the member cap"));
    EXPECT_THAT(log(), HasSubstr("refused member b.bin: archive total above the cap"));
    EXPECT_EQ(vexa_test::tree(folder()), (std::set<std::string>{"a.bin"}));
    EXPECT_EQ(fs::file_size(folder() / "a.bin"), half.size());
}

// The declared size is what the writer trusts: data that goes on past it is cut off and the
// member removed, whatever the decompressor would have delivered.
TEST_F(ZipExtractTest, StopsWritingWhenDataRunsPastDeclaredSize) {
    write_zip(archive(), {file("bomb.bin", std::vector<uint8_t>(1 << 20)), file("ok.bin", "ok")});
    std::vector<uint8_t> b = read_bytes(archive());
    // Only the first member lies: its local header comes first, its central entry too.
    size_t local = 0, central = 0;
    for (size_t at = 0; at + 4 <= b.size(); ++at) {
        if (local == 0 && get_u32(b, at) == 0x04034b50) local = at + 1;
        if (central == 0 && get_u32(b, at) == 0x02014b50) central = at + 1;
    }
    ASSERT_GT(local, 0u);
    ASSERT_GT(central, 0u);
    put_u32(b, local - 1 + 22, 1000);
    put_u32(b, central - 1 + 24, 1000);
    write_bytes(archive(), b);

    EXPECT_EQ(extract("pfx/"), -2);
    EXPECT_THAT(log(), HasSubstr("member bomb.bin not extracted"));
    EXPECT_EQ(vexa_test::tree(folder()), (std::set<std::string>{"ok.bin"}));
}

TEST_F(ZipExtractTest, RemovesMemberWhoseDataFailsItsCheck) {
    const std::string text = "calibration data that will be damaged";
    write_zip(archive(), {file("crc.bin", bytes_of(text), true)});
    std::vector<uint8_t> b = read_bytes(archive());
    const std::string all(b.begin(), b.end());
    const size_t at = all.find(text);
    ASSERT_NE(at, std::string::npos);
    b[at] ^= 0xFF;
    write_bytes(archive(), b);

    EXPECT_EQ(extract("pfx/"), -2);
    EXPECT_THAT(log(), HasSubstr("member crc.bin not extracted"));
    EXPECT_TRUE(vexa_test::tree(folder()).empty());
    EXPECT_TRUE(reported_.empty());
}

// Every entry would become a file in the prefix: an archive of more entries than a package
// could need is refused whole, one at the limit is written.
TEST_F(ZipExtractTest, RefusesArchiveOfTooManyEntries) {
    std::vector<member> many;
    for (uint64_t i = 0; i <= vexa::kMaxZipEntries; ++i)
        many.push_back(file("m" + std::to_string(i) + ".bin", ""));
    write_zip(archive(), many);
    EXPECT_EQ(extract("pfx/"), -1);
    EXPECT_THAT(log(), HasSubstr("holds 4097 entries, more than 4096"));
    EXPECT_TRUE(vexa_test::tree(folder()).empty());

    many.pop_back();
    write_zip(archive(), many);
    EXPECT_EQ(extract("pfx/"), 0);
    EXPECT_EQ(vexa_test::tree(folder()).size(), vexa::kMaxZipEntries);
}

TEST_F(ZipExtractTest, BrokenOrMissingArchiveFailsWithoutWriting) {
    write_zip(archive(), {file("a.bin", "aaaa")});
    const std::vector<uint8_t> whole = read_bytes(archive());
    const std::vector<std::vector<uint8_t>> broken = {
        {},                                                   // empty file
        bytes_of("not a zip archive at all"),                 // garbage
        {whole.begin(), whole.begin() + (whole.size() / 2)},  // cut in half
    };
    for (const auto &content : broken) {
        write_bytes(archive(), content);
        EXPECT_EQ(extract("pfx/"), -1);
        EXPECT_TRUE(vexa_test::tree(folder()).empty());
    }
    fs::remove(archive());
    EXPECT_EQ(extract("pfx/"), -1);
    EXPECT_THAT(log(), HasSubstr("in.zip open failed"));
}

TEST_F(ZipExtractTest, CallbackCanStopTheExtraction) {
    write_zip(archive(), {file("1.bin", "1"), file("2.bin", "2")});
    const auto stop = [](const char *, void *) { return -1; };
    EXPECT_EQ(vexa::zip_extract(archive().c_str(), "pfx/", stop, nullptr), -2);
    EXPECT_EQ(vexa_test::tree(folder()), (std::set<std::string>{"1.bin"}));
}

}  // namespace
