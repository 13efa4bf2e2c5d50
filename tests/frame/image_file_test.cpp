// SPDX-License-Identifier: Apache-2.0
// Distance and gray image files: header handling at offset 0, sample encodings and their
// wrap-around, whole-frame walking, the loaders' process-wide header memory and the
// refusal of absurd geometry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "support/library_fixture.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case in its own directory, with the log to check messages.
class ImageFileTest : public vexa_test::LibraryTest {
protected:
    void TearDown() override {
        for (int fd : fds_)
            close(fd);
        LibraryTest::TearDown();
    }

    // Opens name read-write, truncated unless keep.
    int open_file(const char *name, bool keep = false) {
        const int fd = open(name, O_RDWR | O_CREAT | (keep ? 0 : O_TRUNC), 0644);
        EXPECT_GE(fd, 0) << name;
        fds_.push_back(fd);
        return fd;
    }

    int file_with(const char *name, const std::string &bytes) {
        const int fd = open_file(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        lseek(fd, 0, SEEK_SET);
        return fd;
    }

    static off_t size_of(int fd) {
        struct stat st {};
        fstat(fd, &st);
        return st.st_size;
    }

    static std::string contents(int fd) {
        std::string out(static_cast<size_t>(size_of(fd)), '\0');
        EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

    std::vector<int> fds_;
};

std::vector<float> ramp(size_t n, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i) * step;
    return v;
}

std::string le_bytes(uint32_t v, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

TEST_F(ImageFileTest, F32FrameRoundTrip) {
    std::vector<float> src = ramp(320 * 240, 0.001f);
    src[1] = -0.0f;
    src[2] = kInf;
    src[3] = 65.3f;
    const int fd = open_file("d.bin");
    ASSERT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_F32, src.data(), 76800, 320, 240), 1);
    EXPECT_EQ(size_of(fd), 20 + 307200);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 20 + 307200);
    const std::string bytes = contents(fd);
    EXPECT_EQ(bytes.substr(0, 20), "ZQ_DIST,F32,320,240\n");
    EXPECT_EQ(bytes.substr(20 + 3 * 4, 4), le_bytes(std::bit_cast<uint32_t>(65.3f), 4));

    lseek(fd, 0, SEEK_SET);
    std::vector<float> dst(76800, -1.0f);
    int32_t w = 0;
    int32_t h = 0;
    ASSERT_EQ(vexa_frame_load_distance(fd, dst.data(), 76800, &w, &h), 76800);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    for (size_t i = 0; i < src.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(dst[i]), std::bit_cast<uint32_t>(src[i])) << i;

    // Nothing after the last frame: playback ends with 0, reported below the error level;
    // a frame cut off inside stays an error (LargestAcceptedHeader, CutOffFrameIsAnError).
    EXPECT_EQ(vexa_frame_load_distance(fd, dst.data(), 76800, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("[DBG] [vexa_frame_load_distance] read 307200 date failed: ret= 0\n"));
    EXPECT_FALSE(logged("[ERR]"));
}

// One 1x1 frame of each value: the stored sample and the value it loads back as.
struct sample_case {
    vexa_file_fmt fmt;
    float value;
    uint32_t stored;
    float loaded;
};

void PrintTo(const sample_case &c, std::ostream *os) {
    *os << "fmt " << c.fmt << " value " << c.value;
}

const sample_case kDistanceSamples[] = {
    {VEXA_FILE_FMT_U16, 1.2345f, 1234, 1.234f},
    {VEXA_FILE_FMT_U32, 1.2345f, 1234, 1.234f},
    {VEXA_FILE_FMT_U16, 70.0f, 4464, 4.464f},  // 70000 wraps at 65536
    {VEXA_FILE_FMT_U16, 65.3f, 65300, 65.3f},  // pixel-status markers survive
    {VEXA_FILE_FMT_U16, 65.5f, 65500, 65.5f},
    {VEXA_FILE_FMT_U32, 65.3f, 65300, 65.3f},
    {VEXA_FILE_FMT_U32, 65.5f, 65500, 65.5f},
    {VEXA_FILE_FMT_U16, -1.0f, 64536, 64.536f},  // negative values wrap
    {VEXA_FILE_FMT_U32, -1.0f, 0xFFFFFC18u, static_cast<float>(0xFFFFFC18u) / 1000.0f},
    {VEXA_FILE_FMT_U32, 5.0e6f, 705032704u, 705032.704f},  // 5e9 mm keeps its low 32 bits
    {VEXA_FILE_FMT_U16, 3.0e6f, 0, 0.0f},   // 3e9 mm does not fit the 32-bit intermediate
    {VEXA_FILE_FMT_U32, 1.0e30f, 0, 0.0f},  // nor the 64-bit one
    {VEXA_FILE_FMT_U16, kNaN, 0, 0.0f},
    {VEXA_FILE_FMT_U32, kNaN, 0, 0.0f},
    {VEXA_FILE_FMT_U32, -kInf, 0, 0.0f},
};

const sample_case kGraySamples[] = {
    {VEXA_FILE_FMT_U8, 300.7f, 44, 44.0f},  {VEXA_FILE_FMT_U16, 300.7f, 300, 300.0f},
    {VEXA_FILE_FMT_U8, -1.5f, 255, 255.0f}, {VEXA_FILE_FMT_U16, 70000.9f, 4464, 4464.0f},
    {VEXA_FILE_FMT_U8, 40000.0f, 0, 0.0f},  // beyond the 16-bit intermediate
    {VEXA_FILE_FMT_U16, 3.0e9f, 0, 0.0f},   // beyond the 32-bit intermediate
    {VEXA_FILE_FMT_U8, kNaN, 0, 0.0f},      {VEXA_FILE_FMT_U16, kInf, 0, 0.0f},
};

size_t sample_bytes(vexa_file_fmt fmt) {
    return fmt == VEXA_FILE_FMT_U8 ? 1 : fmt == VEXA_FILE_FMT_U16 ? 2 : 4;
}

// One image kind's save and load calls and the header its one-sample files carry.
struct image_kind {
    const char *file;
    int32_t (*save)(int32_t, vexa_file_fmt, const float *, int32_t, int32_t, int32_t);
    int32_t (*load)(int32_t, float *, int32_t, int32_t *, int32_t *);
    vexa_file_fmt narrow;  // the format whose header is narrow_header
    const char *narrow_header;
    const char *wide_header;
};

const image_kind kDistance{
    .file = "d.bin",
    .save = vexa_frame_save_distance,
    .load = vexa_frame_load_distance,
    .narrow = VEXA_FILE_FMT_U16,
    .narrow_header = "ZQ_DIST,U16,1,1\n",
    .wide_header = "ZQ_DIST,U32,1,1\n",
};
const image_kind kGray{
    .file = "g.bin",
    .save = vexa_frame_save_gray,
    .load = vexa_frame_load_gray,
    .narrow = VEXA_FILE_FMT_U8,
    .narrow_header = "ZQ_GRAY,U8,1,1\n",
    .wide_header = "ZQ_GRAY,U16,1,1\n",
};

class ImageFileSamples : public ImageFileTest {
protected:
    // Saves each sample alone, checks the bytes on disk and what loading gives back.
    void check(const image_kind &kind, std::span<const sample_case> cases) {
        for (const sample_case &c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c));
            const int fd = open_file(kind.file);
            ASSERT_EQ(kind.save(fd, c.fmt, &c.value, 1, 1, 1), 1);
            const std::string header = c.fmt == kind.narrow ? kind.narrow_header : kind.wide_header;
            EXPECT_EQ(contents(fd), header + le_bytes(c.stored, sample_bytes(c.fmt)));
            lseek(fd, 0, SEEK_SET);
            float out = -1.0f;
            ASSERT_EQ(kind.load(fd, &out, 1, nullptr, nullptr), 1);
            EXPECT_EQ(out, c.loaded);
            close(fd);
            fds_.pop_back();
        }
    }
};

TEST_F(ImageFileSamples, DistanceSampleEncodings) {
    check(kDistance, kDistanceSamples);
}

TEST_F(ImageFileSamples, GraySampleEncodings) {
    check(kGray, kGraySamples);
}

// Every whole frame of src is written, a partial trailing frame dropped, and a header only
// at offset 0. Less than one frame is refused with nothing written; src_len 0 writes the
// header alone.
TEST_F(ImageFileTest, DistanceSaveWritesWholeFrames) {
    const std::vector<float> src = ramp(2 * 76800, 0.0001f);
    struct len_case {
        int32_t src_len;
        off_t frames;
        int32_t result;
        off_t header;
    };
    for (const len_case c : {len_case{153600, 2, 1, 20},
                             {100000, 1, 1, 20},
                             {76800, 1, 1, 20},
                             {0, 0, 1, 20},
                             {76799, 0, 0, 0},
                             {1, 0, 0, 0},
                             {-5, 0, 0, 0}}) {
        SCOPED_TRACE(c.src_len);
        const int fd = open_file("d.bin");
        ASSERT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_U16, src.data(), c.src_len, 320, 240),
                  c.result);
        EXPECT_EQ(size_of(fd), c.header + c.frames * 153600);
        ASSERT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_U16, src.data(), c.src_len, 320, 240),
                  c.result);
        EXPECT_EQ(size_of(fd), c.header + 2 * c.frames * 153600);
        close(fd);
        fds_.pop_back();
    }
    EXPECT_EQ(log_count("[ERR] [vexa_frame_save_distance] 76799 values are less than one 320x240 "
                        "frame\n"),
              2u);
    // A null src is no frame either, whatever src_len says.
    const int fd = open_file("n.bin");
    EXPECT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_F32, nullptr, 76800, 320, 240), 0);
    EXPECT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_F32, nullptr, 0, 320, 240), 1);
    EXPECT_EQ(contents(fd), "ZQ_DIST,F32,320,240\n");
}

TEST_F(ImageFileTest, GraySaveWritesExactlyOneFrameOrNone) {
    const std::vector<float> src = ramp(2 * 12, 1.0f);
    const int fd = open_file("g.bin");
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U8, src.data(), 11, 4, 3), 0);
    EXPECT_EQ(size_of(fd), 0);
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U8, src.data(), 0, 4, 3), 1);
    EXPECT_EQ(contents(fd), "ZQ_GRAY,U8,4,3\n");
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U8, src.data() + 12, 24, 4, 3), 1);
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U8, src.data(), 5, 4, 3), 0);
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U8, src.data(), 12, 4, 3), 1);
    EXPECT_EQ(size_of(fd), 15 + 2 * 12);
    EXPECT_EQ(log_count("[ERR] [vexa_frame_save_gray] 5 values are less than one 4x3 frame\n"), 1u);

    lseek(fd, 0, SEEK_SET);
    float dst[12];
    ASSERT_EQ(vexa_frame_load_gray(fd, dst, 12, nullptr, nullptr), 12);
    EXPECT_EQ(dst[0], 12.0f);
    EXPECT_EQ(dst[11], 23.0f);
    ASSERT_EQ(vexa_frame_load_gray(fd, dst, 12, nullptr, nullptr), 12);
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(dst[11], 11.0f);
    EXPECT_EQ(vexa_frame_load_gray(fd, dst, 12, nullptr, nullptr), 0);
}

TEST_F(ImageFileTest, WrongFormatsAreRefusedAtAnyOffset) {
    const float v[4] = {1, 2, 3, 4};
    for (const off_t offset : {off_t{0}, off_t{7}}) {
        SCOPED_TRACE(offset);
        const int fd = open_file("x.bin");
        lseek(fd, offset, SEEK_SET);
        EXPECT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_F32, v, 4, 2, 2), 0);
        EXPECT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U32, v, 4, 2, 2), 0);
        EXPECT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_U8, v, 4, 2, 2), 0);
        EXPECT_EQ(vexa_frame_save_distance(fd, -1, v, 4, 2, 2), 0);
        EXPECT_EQ(size_of(fd), 0);
        close(fd);
        fds_.pop_back();
    }
    const std::string log = this->log();
    EXPECT_NE(log.find("[ERR] [vexa_frame_save_gray] wrong gray save format: 0\n"),
              std::string::npos);
    EXPECT_NE(log.find("[ERR] [vexa_frame_save_gray] wrong gray save format: 1\n"),
              std::string::npos);
    EXPECT_NE(log.find("[ERR] [vexa_frame_save_distance] wrong distance save format: 3\n"),
              std::string::npos);
    EXPECT_NE(log.find("[ERR] [vexa_frame_save_distance] wrong distance save format: -1\n"),
              std::string::npos);
}

// A geometry with no frame size, or one no loader would accept, writes nothing at all.
TEST_F(ImageFileTest, SavesRefuseEmptyOrAbsurdGeometry) {
    const float v[4] = {1, 2, 3, 4};
    struct geom {
        int32_t w;
        int32_t h;
    };
    for (const geom g :
         {geom{0, 240}, {320, 0}, {-320, -240}, {-5, 10}, {100000, 100000}, {8193, 8193}}) {
        SCOPED_TRACE(::testing::Message() << g.w << "x" << g.h);
        const int fd = open_file("x.bin");
        EXPECT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_F32, v, 4, g.w, g.h), 0);
        EXPECT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U8, v, 4, g.w, g.h), 0);
        EXPECT_EQ(size_of(fd), 0);
        close(fd);
        fds_.pop_back();
    }
    EXPECT_TRUE(logged("[ERR] [vexa_frame_save_distance] wrong image size: -320 x -240\n"));
    EXPECT_TRUE(logged("[ERR] [vexa_frame_save_gray] wrong image size: 0 x 240\n"));
}

TEST_F(ImageFileTest, SmallDestinationStillAdvancesByWholeFrame) {
    const std::vector<float> src = ramp(2 * 8, 0.5f);
    const int fd = open_file("d.bin");
    ASSERT_EQ(vexa_frame_save_distance(fd, VEXA_FILE_FMT_F32, src.data(), 16, 4, 2), 1);
    lseek(fd, 0, SEEK_SET);

    float dst[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t w = 0;
    int32_t h = 0;
    ASSERT_EQ(vexa_frame_load_distance(fd, dst, 3, &w, &h), 3);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(dst[2], 1.0f);
    EXPECT_EQ(dst[3], -1.0f);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 16 + 32);

    // A capacity of zero converts nothing but still consumes the frame.
    EXPECT_EQ(vexa_frame_load_distance(fd, dst, 0, nullptr, nullptr), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 16 + 64);
}

// The header memory belongs to the file kind, not to a descriptor.
TEST_F(ImageFileTest, HeaderMemoryIsSharedPerFileKind) {
    const std::vector<float> src = ramp(2 * 6, 1.0f);
    const int a = open_file("a.bin");
    ASSERT_EQ(vexa_frame_save_distance(a, VEXA_FILE_FMT_U32, src.data(), 6, 3, 2), 1);
    const int b = open_file("b.bin");
    ASSERT_EQ(vexa_frame_save_distance(b, VEXA_FILE_FMT_U32, src.data(), 12, 3, 2), 1);
    lseek(a, 0, SEEK_SET);
    lseek(b, 16 + 24, SEEK_SET);  // b's second frame

    float dst[6];
    ASSERT_EQ(vexa_frame_load_distance(a, dst, 6, nullptr, nullptr), 6);
    ASSERT_EQ(vexa_frame_load_distance(b, dst, 6, nullptr, nullptr), 6);
    EXPECT_EQ(dst[0], 6.0f);

    // Gray playback keeps its own (still empty) memory.
    const int g = file_with("g.bin", std::string(64, '\x01'));
    lseek(g, 8, SEEK_SET);
    EXPECT_EQ(vexa_frame_load_gray(g, dst, 6, nullptr, nullptr), 0);
}

struct header_case {
    const char *text;
    bool distance;
};

// Unreadable headers, and headers announcing no or an absurd frame, are refused alike:
// the message, a result of 0, and the geometry forgotten so that following calls on other
// files (not at offset 0) return 0 too. None of them allocates a frame.
TEST_F(ImageFileTest, BadHeadersAreRefusedAndForgotten) {
    const header_case cases[] = {
        {"hello world\n", true},
        {"ZQ_GRAY,U8,4,2\n", true},
        {"ZQ_DIST,F32,320\n", true},
        {"ZQ_DIST,F64,320,240\n", true},
        {"ZQ_DIST,F32,0,240\n", true},
        {"ZQ_DIST,F32,-5,10\n", true},
        {"ZQ_DIST,U16,100000,100000\n", true},
        {"ZQ_DIST,F32,-65536,-65536\n", true},
        {"ZQ_DIST,F32,8193,8193\n", true},
        {"ZQ_DIST,U32,4,2\n", false},
        {"ZQ_GRAY,U16,0,1\n", false},
        {"ZQ_GRAY,U8,1000000,1000000\n", false},
    };
    const std::vector<float> src = ramp(8, 1.0f);
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.text);
        const int good = open_file("good.bin");
        const int bad = file_with("bad.bin", std::string(c.text) + std::string(64, '\0'));
        auto load = c.distance ? vexa_frame_load_distance : vexa_frame_load_gray;
        ASSERT_EQ(c.distance
                      ? vexa_frame_save_distance(good, VEXA_FILE_FMT_F32, src.data(), 8, 4, 2)
                      : vexa_frame_save_gray(good, VEXA_FILE_FMT_U16, src.data(), 8, 4, 2),
                  1);
        lseek(good, 0, SEEK_SET);
        float dst[8];
        ASSERT_EQ(load(good, dst, 8, nullptr, nullptr), 8);  // geometry remembered

        EXPECT_EQ(load(bad, dst, 8, nullptr, nullptr), 0);
        lseek(good, 0, SEEK_END);
        lseek(good, -(c.distance ? 32 : 16), SEEK_CUR);
        EXPECT_EQ(load(good, dst, 8, nullptr, nullptr), 0);

        const std::string log = this->log();
        EXPECT_NE(
            log.find(c.distance ? "[ERR] [vexa_frame_load_distance] faile to load ZQ file header\n"
                                : "[ERR] [vexa_frame_load_gray] faile to load ZQ file header\n"),
            std::string::npos);
        EXPECT_EQ(log.find("malloc failed"), std::string::npos);
        EXPECT_EQ(log.find("date failed"), std::string::npos);
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }
}

// The largest accepted frame is 64 Mi samples; the read then fails on this short file.
TEST_F(ImageFileTest, LargestAcceptedHeader) {
    const int fd = file_with("g.bin", "ZQ_GRAY,U8,8192,8192\n" + std::string(100, '\0'));
    float dst[4];
    EXPECT_EQ(vexa_frame_load_gray(fd, dst, 4, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("[ERR] [vexa_frame_load_gray] read 67108864 date failed: ret= 100\n"));
}

// The end of a recording is not an error; bytes of a frame that stop short are.
TEST_F(ImageFileTest, CutOffFrameIsAnError) {
    const std::vector<float> src = ramp(2 * 4, 1.0f);
    const int fd = open_file("g.bin");
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U16, src.data(), 4, 2, 2), 1);
    ASSERT_EQ(vexa_frame_save_gray(fd, VEXA_FILE_FMT_U16, src.data() + 4, 4, 2, 2), 1);
    ASSERT_EQ(ftruncate(fd, 16 + 8 + 3), 0);  // three bytes of the second frame are left
    lseek(fd, 0, SEEK_SET);
    float dst[4];
    ASSERT_EQ(vexa_frame_load_gray(fd, dst, 4, nullptr, nullptr), 4);
    EXPECT_EQ(vexa_frame_load_gray(fd, dst, 4, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("[ERR] [vexa_frame_load_gray] read 8 date failed: ret= 3\n"));
    EXPECT_FALSE(logged("[DBG] [vexa_frame_load_gray] read"));
}

TEST_F(ImageFileTest, EmptyFileHasNoHeader) {
    const int fd = open_file("e.bin");
    float dst[4];
    EXPECT_EQ(vexa_frame_load_distance(fd, dst, 4, nullptr, nullptr), 0);
    EXPECT_TRUE(logged("[ERR] [vexa_frame_load_distance] faile to load ZQ file header\n"));
}

// Without a line feed in the first 256 bytes, all of them are the header.
TEST_F(ImageFileTest, HeaderWithoutLineFeedSpans256Bytes) {
    std::string text = "ZQ_DIST,U16,2,1";
    text.resize(256, ' ');
    const int fd = file_with("d.bin", text + le_bytes(1500, 2) + le_bytes(2500, 2));
    float dst[2];
    ASSERT_EQ(vexa_frame_load_distance(fd, dst, 2, nullptr, nullptr), 2);
    EXPECT_EQ(dst[0], 1.5f);
    EXPECT_EQ(dst[1], 2.5f);
}

// Stream descriptors (no offset) deliver a frame in pieces; the loader collects it whole.
TEST_F(ImageFileTest, LoadCollectsShortReads) {
    const std::vector<float> src = ramp(8, 0.25f);
    const int file = open_file("d.bin");
    ASSERT_EQ(vexa_frame_save_distance(file, VEXA_FILE_FMT_F32, src.data(), 8, 4, 2), 1);
    lseek(file, 0, SEEK_SET);
    float dst[8];
    ASSERT_EQ(vexa_frame_load_distance(file, dst, 8, nullptr, nullptr), 8);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    const std::string frame = contents(file).substr(16);
    ASSERT_EQ(write(sv[1], frame.data(), 12), 12);  // each record is one read
    ASSERT_EQ(write(sv[1], frame.data() + 12, 20), 20);
    std::memset(dst, 0, sizeof dst);
    ASSERT_EQ(vexa_frame_load_distance(sv[0], dst, 8, nullptr, nullptr), 8);
    EXPECT_EQ(dst[7], 1.75f);
}

TEST_F(ImageFileTest, ShortWritesFail) {
    std::signal(SIGPIPE, SIG_IGN);
    const float v[2] = {1, 2};

    // /dev/full reports offset 0 and refuses every byte: the header write fails.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    fds_.push_back(full);
    EXPECT_EQ(vexa_frame_save_distance(full, VEXA_FILE_FMT_F32, v, 2, 2, 1), 0);
    EXPECT_EQ(vexa_frame_save_gray(full, VEXA_FILE_FMT_U8, v, 2, 2, 1), 0);

    // A pipe without a reader has no offset, so the data write is the one that fails.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    fds_.push_back(p[1]);
    EXPECT_EQ(vexa_frame_save_distance(p[1], VEXA_FILE_FMT_U16, v, 2, 2, 1), 0);
    EXPECT_EQ(vexa_frame_save_gray(p[1], VEXA_FILE_FMT_U16, v, 2, 2, 1), 0);
    EXPECT_EQ(vexa_frame_save_gray(p[1], VEXA_FILE_FMT_U8, v, 0, 2, 1), 1);  // nothing to write

    const std::string log = this->log();
    for (const char *line :
         {"[ERR] [vexa_frame_save_distance] faile to save ZQ_DIST header\n",
          "[ERR] [vexa_frame_save_gray] faile to save ZQ_GRAY header\n",
          "[ERR] [vexa_frame_save_distance] faile to save ZQ_DIST U16 data: 4 bytes\n",
          "[ERR] [vexa_frame_save_gray] faile to save ZQ_GRAY U16 data: 4 bytes\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

}  // namespace
