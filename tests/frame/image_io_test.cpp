// SPDX-License-Identifier: Apache-2.0
// Image files through handles: several files open and read in any order, the same bytes as
// the descriptor calls in both directions for every format, random access, appending after
// a reopen, cut-off and hostile files, refused arguments and non-regular files.
#include <vexa/vexa_image_io.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include "support/library_fixture.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// unique_ptr skips its deleter for a null pointer, so a failed open adds no second failure here.
// Each handle that did open must also close with 1, which makes the close result part of the tests
// that use image_ptr.
struct image_closer {
    void operator()(vexa_image_file *f) const { EXPECT_EQ(vexa_image_close(f), 1); }
};
using image_ptr = std::unique_ptr<vexa_image_file, image_closer>;

using frames = std::vector<std::vector<float>>;

// The length comes from the string, not from a terminator, so contents with embedded zero bytes
// arrive whole. The stream closes on return, so callers can open the file by name straight away;
// an existing file is replaced.
void write_bytes(const char *path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bit patterns, so that NaN compares equal to itself.
std::vector<uint32_t> bits(const std::vector<float> &v) {
    // Comparing patterns is also stricter than comparing floats: 0.0f and -0.0f are equal as
    // floats but differ here.
    std::vector<uint32_t> out;
    out.reserve(v.size());
    for (const float f : v)
        out.push_back(std::bit_cast<uint32_t>(f));
    return out;
}

// One kind and format of file with a small geometry.
struct format_case {
    vexa_image_kind kind;
    vexa_file_fmt fmt;
    int32_t width;
    int32_t height;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// format_case. PrintToString(c) in the SCOPED_TRACE lines goes through it.
void PrintTo(const format_case &c, std::ostream *os) {
    *os << (c.kind == VEXA_IMAGE_GRAY ? "gray" : "distance") << " fmt " << c.fmt << " " << c.width
        << "x" << c.height;
}

// The combinations that can be created. The other three pairings of these kinds and formats
// (distance with U8, gray with F32 or U32) are expected to be refused in WrongArgumentsAreRefused.
// Each geometry has 6 samples, which the frame shift in tricky_values relies on for its coverage.
const format_case kEveryFormat[] = {
    {VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, 3, 2}, {VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U32, 3, 2},
    {VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U16, 3, 2}, {VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U16, 3, 2},
    {VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U8, 3, 2},
};

// Values that exercise every encoding: wrap, negative, status markers, NaN, out of range.
std::vector<float> tricky_values(size_t n, size_t frame) {
    // The 14 values are dealt out with a shift of 5 per frame. With 6 samples, frame 0 takes
    // entries 0 to 5, frame 1 takes 5 to 10, and frame 2 takes 10 to 13 and then 0 and 1. Three
    // frames of a 3 x 2 case therefore cover the whole pool; adding values or using fewer frames
    // can leave some untested.
    const float pool[] = {0.0f,   1.2345f, 70.0f,   65.3f, 65.5f,    -1.0f,  kNaN,
                          300.7f, 5.0e6f,  1.0e30f, -0.0f, 40000.0f, 3.0e9f, 0.25f};
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = pool[(i + frame * 5) % (sizeof pool / sizeof pool[0])];
    return v;
}

// count frames of tricky values in the geometry of c.
frames tricky_frames(const format_case &c, size_t count) {
    frames out;
    for (size_t k = 0; k < count; ++k)
        out.push_back(tricky_values(static_cast<size_t>(c.width) * c.height, k));
    return out;
}

// The helpers come in pairs, one using descriptor calls and one using handles, and share the
// frames type. A test can thus write with one side, read with the other and compare the results
// directly.
class ImageIoTest : public vexa_test::LibraryTest {
protected:
    // Gray and distance have separate descriptor calls, while the handle calls take the kind as an
    // argument; this picks the matching one. The result is passed on unchanged, and callers expect
    // 1 for one whole frame.
    static int32_t save(const format_case &c, int fd, const float *src, int32_t n) {
        return c.kind == VEXA_IMAGE_GRAY
                   ? vexa_frame_save_gray(fd, c.fmt, src, n, c.width, c.height)
                   : vexa_frame_save_distance(fd, c.fmt, src, n, c.width, c.height);
    }

    // A file written frame by frame with the descriptor calls.
    static void save_with_fd(const char *path, const format_case &c, const frames &content) {
        // O_TRUNC matters because tests reuse names such as fd.zq inside loops; without it, frames
        // of the previous format would stay in the file.
        const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // All frames go through one descriptor, so each call continues where the last one stopped.
        // The header appears once, before the first frame: CutOffFilesAtEveryByte finds one header
        // and two frames of equal size after it.
        for (const std::vector<float> &f : content)
            ASSERT_EQ(save(c, fd, f.data(), static_cast<int32_t>(f.size())), 1);
        close(fd);
    }

    // The same through a handle, one append per frame.
    static void save_with_handle(const char *path, const format_case &c, const frames &content) {
        // The handle closes at the end of this function, so the file is complete before a caller
        // reads it through another handle or descriptor.
        image_ptr f(vexa_image_create(path, c.kind, c.fmt, c.width, c.height));
        ASSERT_NE(f, nullptr);
        for (const std::vector<float> &fr : content)
            ASSERT_EQ(vexa_image_append(f.get(), fr.data(), static_cast<int32_t>(fr.size())), 1);
    }

    // Every frame the descriptor loader gives until it returns 0, and the geometry.
    static frames load_with_fd(const char *path, vexa_image_kind kind, int32_t *w, int32_t *h) {
        frames out;
        const int fd = open(path, O_RDONLY);
        // Fatal assertions need a function that returns void, so this helper and load_with_handle
        // use EXPECT and carry on after a failure.
        EXPECT_GE(fd, 0);
        // Holds 131072 samples, more than the largest frame loaded through here (320 x 240 =
        // 76800). A test with bigger frames has to enlarge it.
        std::vector<float> buf(1 << 17);
        for (;;) {
            const int32_t n =
                kind == VEXA_IMAGE_GRAY
                    ? vexa_frame_load_gray(fd, buf.data(), static_cast<int32_t>(buf.size()), w, h)
                    : vexa_frame_load_distance(fd, buf.data(), static_cast<int32_t>(buf.size()), w,
                                               h);
            // End of file and an error both stop the loop, so a short result does not say which
            // one happened. Callers that need a given number of frames check the size themselves.
            if (n <= 0) break;
            // The buffer is reused and longer than a frame, so just the n samples of this call are
            // copied out.
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
        close(fd);
        return out;
    }

    // Every frame the handle gives, by index; empty when the file does not open.
    static frames load_with_handle(const char *path, vexa_image_kind kind, int32_t *w, int32_t *h) {
        frames out;
        image_ptr f(vexa_image_open(path, kind));
        // On this path w and h keep the values the caller gave them, so a caller that starts with
        // 0 sees 0 for a file that did not open.
        if (!f) return out;
        vexa_image_header hdr{};
        EXPECT_EQ(vexa_image_get_header(f.get(), &hdr), 1);
        *w = hdr.width;
        *h = hdr.height;
        const int64_t count = vexa_image_frame_count(f.get());
        // Exactly one frame long, so a read that stores too much runs off the allocation, where a
        // sanitizer build can report it.
        std::vector<float> buf(static_cast<size_t>(hdr.width) * hdr.height);
        for (int64_t k = 0; k < count; ++k) {
            EXPECT_EQ(
                vexa_image_read_frame(f.get(), k, buf.data(), static_cast<int32_t>(buf.size())),
                static_cast<int32_t>(buf.size()));
            out.push_back(buf);
        }
        // The index equal to the count is the first one past the end. One float is enough as
        // destination because nothing should be stored.
        float one = 0;
        EXPECT_EQ(vexa_image_read_frame(f.get(), count, &one, 1), 0);  // the end
        return out;
    }

    static void expect_same(const frames &a, const frames &b) {
        // This has to be fatal: the loop runs over the size of a and indexes b with it.
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k)
            EXPECT_EQ(bits(a[k]), bits(b[k])) << "frame " << k;
    }
};

// Each handle keeps its own header: files of different sizes and kinds read in turn.
TEST_F(ImageIoTest, FilesReadAlternatelyKeepTheirOwnGeometry) {
    struct file_case {
        const char *path;
        format_case fmt;
        int frames;
    };
    // The frame counts differ on purpose: at k = 2 big.zq has ended while the other two still have
    // a frame, so one handle reaching its end is mixed with successful reads on the others.
    const file_case files[] = {
        {"big.zq", {VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, 320, 240}, 2},
        {"small.zq", {VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U16, 64, 48}, 3},
        {"gray.zq", {VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U16, 17, 5}, 3},
    };
    // Pixel i of frame k of file j holds a value that names all three; what each frame
    // loads back as comes from the descriptor loader, reading that file alone.
    std::vector<image_ptr> open_files;
    // Both vectors are indexed by j in step with files, which is why the size check below is
    // fatal: the comparison loop indexes expected[j][k] without checking again.
    std::vector<frames> expected;
    for (size_t j = 0; j < std::size(files); ++j) {
        const file_case &c = files[j];
        const size_t n = static_cast<size_t>(c.fmt.width) * c.fmt.height;
        frames content;
        for (int k = 0; k < c.frames; ++k) {
            std::vector<float> fr(n);
            // For example file 1, frame 2, pixel 1003 gives 10000 + 2000 + 3 = 12003, stored as
            // the distance 12.003. Gray values stay undivided and reach at most 20000 + 2000 + 84
            // = 22084, which fits in 16 bits. The pixel part repeats after 1000 pixels.
            for (size_t i = 0; i < n; ++i)
                fr[i] = static_cast<float>(j * 10000 + static_cast<size_t>(k) * 1000 + i % 1000) /
                        (c.fmt.kind == VEXA_IMAGE_GRAY ? 1.0f : 1000.0f);
            content.push_back(fr);
        }
        save_with_fd(c.path, c.fmt, content);
        int32_t w = 0;
        int32_t h = 0;
        expected.push_back(load_with_fd(c.path, c.fmt.kind, &w, &h));
        ASSERT_EQ(expected.back().size(), static_cast<size_t>(c.frames));
        // The handle stays open in the vector while the next files are written and opened, so all
        // three are open together during the read loop.
        open_files.emplace_back(vexa_image_open(c.path, VEXA_IMAGE_ANY));
        ASSERT_NE(open_files.back(), nullptr);
    }

    // Sized for the largest file and shared by all reads. After a smaller frame the tail still
    // holds older samples, so the comparison below stops at n.
    std::vector<float> dst(320 * 240);
    // Frames are the outer loop and files the inner one, so consecutive reads go to different
    // handles. Swapping the loops would read each file on its own and lose the point of the test.
    for (int k = 0; k < 3; ++k) {
        for (size_t j = 0; j < std::size(files); ++j) {
            SCOPED_TRACE(::testing::Message() << files[j].path << " frame " << k);
            vexa_image_header hdr{};
            // The header is fetched again on each turn, after reads on other handles, so geometry
            // leaking from one handle to another would show up here.
            ASSERT_EQ(vexa_image_get_header(open_files[j].get(), &hdr), 1);
            EXPECT_EQ(hdr.width, files[j].fmt.width);
            EXPECT_EQ(hdr.height, files[j].fmt.height);
            EXPECT_EQ(hdr.kind, files[j].fmt.kind);
            const int32_t n = vexa_image_read_frame(open_files[j].get(), k, dst.data(),
                                                    static_cast<int32_t>(dst.size()));
            if (k >= files[j].frames) {
                EXPECT_EQ(n, 0);
                continue;
            }
            ASSERT_EQ(n, hdr.width * hdr.height);
            EXPECT_EQ(bits(std::vector<float>(dst.begin(), dst.begin() + n)),
                      bits(expected[j][static_cast<size_t>(k)]));
        }
    }
}

// Same bytes both ways: what the descriptor calls write the handle reads as they do, and
// what a handle writes is byte for byte the file the descriptor calls write.
TEST_F(ImageIoTest, EveryFormatMatchesTheDescriptorCalls) {
    for (const format_case &c : kEveryFormat) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const size_t n = static_cast<size_t>(c.width) * c.height;
        // Three frames are the fewest that bring all values of tricky_values into a 3 x 2 case.
        const frames content = tricky_frames(c, 3);

        save_with_fd("fd.zq", c, content);
        save_with_handle("handle.zq", c, content);
        // Comparing raw bytes also covers the header text, which a comparison of loaded samples
        // would not.
        EXPECT_EQ(vexa_test::read_file("handle.zq"), vexa_test::read_file("fd.zq"));

        int32_t w = 0;
        int32_t h = 0;
        const frames by_fd = load_with_fd("fd.zq", c.kind, &w, &h);
        ASSERT_EQ(by_fd.size(), 3U);
        int32_t hw = 0;
        int32_t hh = 0;
        // The two paths are crossed: the handle reads the file written by descriptor, and the
        // descriptor loader reads the file written by handle. Both must match the result obtained
        // with descriptor calls alone.
        expect_same(load_with_handle("fd.zq", c.kind, &hw, &hh), by_fd);
        expect_same(load_with_fd("handle.zq", c.kind, &w, &h), by_fd);
        EXPECT_EQ(hw, c.width);
        EXPECT_EQ(hh, c.height);

        // The header describes where the frames lie.
        image_ptr f(vexa_image_open("handle.zq", c.kind));
        ASSERT_NE(f, nullptr);
        vexa_image_header hdr{};
        ASSERT_EQ(vexa_image_get_header(f.get(), &hdr), 1);
        EXPECT_EQ(hdr.fmt, c.fmt);
        const int32_t sample = c.fmt == VEXA_FILE_FMT_U8 ? 1 : c.fmt == VEXA_FILE_FMT_U16 ? 2 : 4;
        EXPECT_EQ(hdr.sample_bytes, sample);
        EXPECT_EQ(hdr.frame_bytes, static_cast<int64_t>(n) * sample);
        // Header and frames account for the entire file, with nothing between or behind them. For
        // U16 distance the header line has 16 bytes including its line feed, and 3 frames of 6
        // samples of 2 bytes add 36, which makes 52.
        EXPECT_EQ(static_cast<size_t>(hdr.header_bytes) + 3 * n * sample,
                  std::filesystem::file_size("handle.zq"));
    }
}

TEST_F(ImageIoTest, FramesAreReadInAnyOrder) {
    const format_case c{VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U8, 4, 3};
    frames content;
    // Each frame is filled with ten times its index, so a single sample tells which frame was
    // read.
    for (int k = 0; k < 5; ++k)
        content.emplace_back(12, static_cast<float>(10 * k));
    // A different last pixel in frame 2 shows that a read reaches the end of its own frame and not
    // just the beginning.
    content[2][11] = 99.0f;
    save_with_handle("g.zq", c, content);

    image_ptr f(vexa_image_open("g.zq", VEXA_IMAGE_GRAY));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vexa_image_frame_count(f.get()), 5);
    float dst[12];
    // The order jumps back from the last frame to the first, reads frame 3 twice in a row and
    // steps backwards, so a handle that just read on from its previous position would fail.
    for (const int64_t k : {4, 0, 3, 3, 1, 2}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(vexa_image_read_frame(f.get(), k, dst, 12), 12);
        EXPECT_EQ(dst[0], static_cast<float>(10 * k));
        EXPECT_EQ(dst[11], k == 2 ? 99.0f : static_cast<float>(10 * k));
    }
    // A smaller destination takes the first samples of the frame.
    dst[3] = -1.0f;
    // The result is the number of samples stored, not the frame size. The marker set in dst[3]
    // must survive, which shows that nothing is written past the given length.
    EXPECT_EQ(vexa_image_read_frame(f.get(), 2, dst, 3), 3);
    EXPECT_EQ(dst[3], -1.0f);

    // Past the end is the end, not an error.
    EXPECT_EQ(vexa_image_read_frame(f.get(), 5, dst, 12), 0);
    // 2^62 times the 12 bytes of a frame does not fit in int64_t, so the index has to be compared
    // with the frame count before a file offset is computed from it.
    EXPECT_EQ(vexa_image_read_frame(f.get(), int64_t{1} << 62, dst, 12), 0);
    EXPECT_TRUE(logged("[DBG] [vexa_image_read_frame] g.zq: end of file: no frame 5 (5 frames)\n"));
    EXPECT_FALSE(logged("[ERR]"));
}

TEST_F(ImageIoTest, AppendAfterReopen) {
    for (const format_case &c : kEveryFormat) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const size_t n = static_cast<size_t>(c.width) * c.height;
        const frames content = tricky_frames(c, 5);
        save_with_fd("fd.zq", c, content);

        // Frames 0 and 1 at creation, 2 alone after a reopen, 3 and 4 in one call.
        {
            // The braces close this handle before the file is opened again; each stage starts from
            // what is on disk.
            image_ptr f(vexa_image_create("h.zq", c.kind, c.fmt, c.width, c.height));
            ASSERT_NE(f, nullptr);
            std::vector<float> two = content[0];
            two.insert(two.end(), content[1].begin(), content[1].end());
            // The length is given in samples but the result counts frames: 12 samples of 3 x 2
            // return 2.
            ASSERT_EQ(vexa_image_append(f.get(), two.data(), static_cast<int32_t>(2 * n)), 2);
        }
        {
            image_ptr f(vexa_image_open_append("h.zq", VEXA_IMAGE_ANY));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(vexa_image_frame_count(f.get()), 2);
            ASSERT_EQ(vexa_image_append(f.get(), content[2].data(), static_cast<int32_t>(n)), 1);
            // A writing handle reads what it wrote.
            std::vector<float> back(n);
            // Just the sample count is checked here; the contents are covered by the byte
            // comparison at the end of the loop.
            ASSERT_EQ(vexa_image_read_frame(f.get(), 2, back.data(), static_cast<int32_t>(n)),
                      static_cast<int32_t>(n));
        }
        {
            image_ptr f(vexa_image_open_append("h.zq", c.kind));
            ASSERT_NE(f, nullptr);
            std::vector<float> two = content[3];
            two.insert(two.end(), content[4].begin(), content[4].end());
            ASSERT_EQ(vexa_image_append(f.get(), two.data(), static_cast<int32_t>(2 * n)), 2);
            EXPECT_EQ(vexa_image_frame_count(f.get()), 5);
        }
        // Equality with the file written in one go also shows that reopening adds no second header
        // and leaves no gap between the stages.
        EXPECT_EQ(vexa_test::read_file("h.zq"), vexa_test::read_file("fd.zq"));
    }
}

// A frame cut off at the end (a crash while writing) is not counted and is overwritten by
// the next append; appends refuse anything but whole frames and leave the file alone.
TEST_F(ImageIoTest, AppendReplacesACutOffFrameAndTakesWholeFramesOnly) {
    const format_case c{VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U32, 3, 2};
    const frames content{tricky_values(6, 0), tricky_values(6, 1)};
    save_with_fd("full.zq", c, content);
    save_with_fd("cut.zq", c, {content[0]});
    {
        // A U32 frame of 3 x 2 takes 24 bytes, so 5 extra bytes are a partial frame that the count
        // must leave out: (24 + 5) / 24 is 1.
        std::ofstream out("cut.zq", std::ios::binary | std::ios::app);
        out.write("\x01\x02\x03\x04\x05", 5);
    }

    image_ptr f(vexa_image_open_append("cut.zq", VEXA_IMAGE_DISTANCE));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vexa_image_frame_count(f.get()), 1);
    // Taken after the open, with the 5 stray bytes included if they are still there. The
    // comparison after the loop shows that refused appends neither write nor trim anything.
    const std::string before = vexa_test::read_file("cut.zq");
    // Besides zero and a negative length, these lie just around one frame of 6 samples (5 and 7)
    // and just above two (13). The source holds 6 samples, so lengths 7 and 13 must be refused
    // before any sample is read.
    for (const int32_t len : {0, -6, 5, 7, 13}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(vexa_image_append(f.get(), content[1].data(), len), -1);
    }
    EXPECT_EQ(vexa_test::read_file("cut.zq"), before);
    EXPECT_TRUE(logged("[ERR] [vexa_image_append] cut.zq: 7 samples are not whole 3 x 2 frames\n"));

    // The 24 new bytes start where the partial frame started and cover its 5 bytes, which is why
    // the result equals the file that was never cut.
    ASSERT_EQ(vexa_image_append(f.get(), content[1].data(), 6), 1);
    EXPECT_EQ(vexa_test::read_file("cut.zq"), vexa_test::read_file("full.zq"));

    // A header line without a line feed would swallow frames added after it.
    write_bytes("nolf.zq", "ZQ_DIST,U16,2,1");
    EXPECT_EQ(vexa_image_open_append("nolf.zq", VEXA_IMAGE_ANY), nullptr);
    EXPECT_TRUE(logged("[ERR] [vexa_image_open_append] nolf.zq: header line without line feed"));
    // The same file may still be opened for reading, because the missing line feed matters only
    // when frames are to be added behind it.
    image_ptr r(vexa_image_open("nolf.zq", VEXA_IMAGE_ANY));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(vexa_image_frame_count(r.get()), 0);
}

// Every prefix of a file, cut at each byte of the header and of the frames: the handle
// finds exactly the whole frames the descriptor loader plays back, and never reads beyond
// what is there (the sanitizer build checks that).
TEST_F(ImageIoTest, CutOffFilesAtEveryByte) {
    const struct {
        format_case fmt;
        const char *header;
    } bases[] = {
        {{VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U16, 3, 2}, "ZQ_DIST,U16,3,2\n"},
        {{VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U8, 4, 1}, "ZQ_GRAY,U8,4,1\n"},
        {{VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, 12, 10}, "ZQ_DIST,F32,12,10\n"},
    };
    for (const auto &base : bases) {
        const size_t n = static_cast<size_t>(base.fmt.width) * base.fmt.height;
        save_with_fd("whole.zq", base.fmt, {tricky_values(n, 0), tricky_values(n, 1)});
        const std::string whole = vexa_test::read_file("whole.zq");
        const size_t header_len = std::strlen(base.header);
        // Pins the exact header text, since the arithmetic below uses its length as the offset of
        // the first frame.
        ASSERT_EQ(whole.substr(0, header_len), base.header);
        const size_t frame_bytes = (whole.size() - header_len) / 2;

        // The upper bound is included, so the uncut file is checked as well.
        for (size_t len = 0; len <= whole.size(); ++len) {
            SCOPED_TRACE(::testing::Message() << base.header << "cut at " << len);
            write_bytes("cut.zq", whole.substr(0, len));
            int32_t w = 0;
            int32_t h = 0;
            const frames by_fd = load_with_fd("cut.zq", base.fmt.kind, &w, &h);
            int32_t hw = 0;
            int32_t hh = 0;
            const frames by_handle = load_with_handle("cut.zq", base.fmt.kind, &hw, &hh);
            expect_same(by_handle, by_fd);
            // Shorter prefixes are compared with the descriptor loader only, as their geometry can
            // differ from the full one: "ZQ_DIST,F32,12,1" is a complete header for height 1. From
            // the full header on, the count is plain division, for example (30 - 16) / 12 = 1 for
            // the U16 file cut at 30 bytes.
            if (len >= header_len) {
                EXPECT_EQ(by_handle.size(), (len - header_len) / frame_bytes);
                EXPECT_EQ(hw, base.fmt.width);
                EXPECT_EQ(hh, base.fmt.height);
            }
        }
    }
}

// Headers that announce absurd frames: refused like unreadable text, or (within the limit)
// opened with no frame, and never an allocation of the announced size.
TEST_F(ImageIoTest, HostileHeaderSizes) {
    struct hostile_case {
        std::string bytes;
        bool opens;
        int64_t frames;
    };
    // The largest accepted frames have 8192 x 8192 = 65536 x 1024 = 67108864 samples; 8193 x 8193
    // is already refused. The pair -65536 x -65536 has a positive product, 2^32, which becomes 0
    // in 32 bits, so checking the product alone would not do. The padded header has 15 characters
    // and 241 spaces, 256 bytes without a line feed, followed by two frames of 4 bytes.
    const hostile_case cases[] = {
        {"ZQ_DIST,F32,8193,8193\n", false, 0},
        {"ZQ_DIST,F32,2147483647,2147483647\n", false, 0},
        {"ZQ_DIST,U16,-5,10\n", false, 0},
        {"ZQ_DIST,F32,0,240\n", false, 0},
        {"ZQ_DIST,U32,-65536,-65536\n", false, 0},
        {"ZQ_GRAY,U8,1000000,1000000\n", false, 0},
        {"ZQ_DIST,F32,8192,8192\n" + std::string(100, '\0'), true, 0},
        {"ZQ_GRAY,U8,65536,1024\n" + std::string(1 << 16, '\x7f'), true, 0},
        {"ZQ_GRAY,U8,1,1\n" + std::string(3, '\x7f'), true, 3},
        {"ZQ_DIST,U16,2,1" + std::string(241, ' ') + std::string(8, '\x10'), true, 2},
        {"ZQ_DIST,F64,2,2\n", false, 0},
        {"", false, 0},
        {std::string(300, 'Z'), false, 0},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        write_bytes("h.zq", c.bytes);
        image_ptr f(vexa_image_open("h.zq", VEXA_IMAGE_ANY));
        ASSERT_EQ(f != nullptr, c.opens);
        if (!f) continue;
        EXPECT_EQ(vexa_image_frame_count(f.get()), c.frames);
        float dst[4];
        // Where the count is 0 this asks for frame 0, whose bytes are partly there in two of the
        // cases; an incomplete frame still reads as the end of the file.
        EXPECT_EQ(vexa_image_read_frame(f.get(), c.frames, dst, 4), 0);
        if (c.frames > 0) {
            // The last counted frame must be readable. The cases hold 1 or 2 samples per frame, so
            // only a positive result is required.
            EXPECT_GT(vexa_image_read_frame(f.get(), c.frames - 1, dst, 4), 0);
        }
    }
    EXPECT_TRUE(logged("[ERR] [vexa_image_open] h.zq: no ZQ_DIST or ZQ_GRAY header line\n"));
    // A full F32 frame of 8192 x 8192 would take 256 MiB.
    EXPECT_FALSE(logged("malloc failed"));
}

// A handle opens only the kind it was asked for.
TEST_F(ImageIoTest, KindIsChecked) {
    save_with_fd("g.zq", {VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U8, 1, 1}, {{7.0f}});
    EXPECT_EQ(vexa_image_open("g.zq", VEXA_IMAGE_DISTANCE), nullptr);
    // The message names the kind that was asked for, unlike the one for VEXA_IMAGE_ANY in
    // HostileHeaderSizes, which names both.
    EXPECT_TRUE(logged("[ERR] [vexa_image_open] g.zq: no ZQ_DIST header line\n"));
    image_ptr f(vexa_image_open("g.zq", VEXA_IMAGE_GRAY));
    ASSERT_NE(f, nullptr);
    vexa_image_header hdr{};
    ASSERT_EQ(vexa_image_get_header(f.get(), &hdr), 1);
    EXPECT_EQ(hdr.kind, VEXA_IMAGE_GRAY);
    EXPECT_EQ(hdr.fmt, VEXA_FILE_FMT_U8);
    // "ZQ_GRAY,U8,1,1" has 14 characters, and the line feed counts as part of the header.
    EXPECT_EQ(hdr.header_bytes, 15);
    // A reading handle does not append.
    const float v = 1.0f;
    EXPECT_EQ(vexa_image_append(f.get(), &v, 1), -1);
    EXPECT_TRUE(logged("[ERR] [vexa_image_append] g.zq: opened for reading only\n"));
}

TEST_F(ImageIoTest, WrongArgumentsAreRefused) {
    save_with_fd("d.zq", {VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, 2, 1}, {{1.0f, 2.0f}});
    // Opened for appending, so that the refused append below is due to its null source and not to
    // a read-only handle.
    image_ptr f(vexa_image_open_append("d.zq", VEXA_IMAGE_DISTANCE));
    ASSERT_NE(f, nullptr);
    float dst[2];
    vexa_image_header hdr{};

    // Failure looks different per call: the opening calls return null, vexa_image_get_header
    // returns 0, and counting, reading and appending return -1. Reading needs the -1 because 0
    // already means the end of the file.
    EXPECT_EQ(vexa_image_open(nullptr, VEXA_IMAGE_ANY), nullptr);
    EXPECT_EQ(vexa_image_open("d.zq", 3), nullptr);
    EXPECT_EQ(vexa_image_open("d.zq", -1), nullptr);
    EXPECT_EQ(vexa_image_open_append(nullptr, VEXA_IMAGE_ANY), nullptr);
    EXPECT_EQ(vexa_image_get_header(nullptr, &hdr), 0);
    EXPECT_EQ(vexa_image_get_header(f.get(), nullptr), 0);
    EXPECT_EQ(vexa_image_frame_count(nullptr), -1);
    EXPECT_EQ(vexa_image_read_frame(nullptr, 0, dst, 2), -1);
    EXPECT_EQ(vexa_image_read_frame(f.get(), 0, nullptr, 2), -1);
    EXPECT_EQ(vexa_image_read_frame(f.get(), 0, dst, 0), -1);
    EXPECT_EQ(vexa_image_read_frame(f.get(), 0, dst, -2), -1);
    // A negative index is an error, whereas an index past the end gives 0.
    EXPECT_EQ(vexa_image_read_frame(f.get(), -1, dst, 2), -1);
    EXPECT_EQ(vexa_image_append(nullptr, dst, 2), -1);
    EXPECT_EQ(vexa_image_append(f.get(), nullptr, 2), -1);
    // Closing null counts as success, which HandlesOnSeveralThreads relies on when it closes
    // without checking.
    EXPECT_EQ(vexa_image_close(nullptr), 1);
    EXPECT_EQ(vexa_image_frame_count(f.get()), 1);  // the handle is still good

    struct create_case {
        const char *path;
        vexa_image_kind kind;
        vexa_file_fmt fmt;
        int32_t width;
        int32_t height;
        const char *message;
    };
    // Each entry has one wrong argument or pair of arguments, and the message must repeat the
    // values as passed. The last size is the first square above the limit, the same one
    // HostileHeaderSizes refuses when it is read from a file.
    const create_case creates[] = {
        {nullptr, VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, 2, 2, "no file name"},
        {"c.zq", VEXA_IMAGE_ANY, VEXA_FILE_FMT_F32, 2, 2, "wrong image kind: 0"},
        {"c.zq", 5, VEXA_FILE_FMT_F32, 2, 2, "wrong image kind: 5"},
        {"c.zq", VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U8, 2, 2, "wrong ZQ_DIST format: 3"},
        {"c.zq", VEXA_IMAGE_GRAY, VEXA_FILE_FMT_F32, 2, 2, "wrong ZQ_GRAY format: 0"},
        {"c.zq", VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U32, 2, 2, "wrong ZQ_GRAY format: 1"},
        {"c.zq", VEXA_IMAGE_GRAY, 7, 2, 2, "wrong ZQ_GRAY format: 7"},
        {"c.zq", VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, 0, 2, "wrong image size: 0 x 2"},
        {"c.zq", VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, -2, -2, "wrong image size: -2 x -2"},
        {"c.zq", VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U8, 8193, 8193, "wrong image size: 8193 x 8193"},
    };
    for (const create_case &c : creates) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(vexa_image_create(c.path, c.kind, c.fmt, c.width, c.height), nullptr);
        EXPECT_TRUE(logged(std::string("[ERR] [vexa_image_create] ") + c.message + "\n"));
    }
    // Arguments have to be checked before the file is created, or a refused call would leave an
    // empty c.zq behind.
    EXPECT_FALSE(std::filesystem::exists("c.zq"));
}

// Opening by name never waits on a FIFO and never writes into one; missing files and
// directories are refused alike.
TEST_F(ImageIoTest, OnlyRegularFilesAreOpened) {
    // Nobody holds the other end of this FIFO, so an open that blocks would hang the test instead
    // of failing it.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    for (const char *path : {"fifo", "dir", "missing"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(vexa_image_open(path, VEXA_IMAGE_ANY), nullptr);
        EXPECT_EQ(vexa_image_open_append(path, VEXA_IMAGE_ANY), nullptr);
        // Creating "missing" would succeed and make the file, and the check below that it does not
        // exist would then fail.
        if (std::string(path) != "missing") {
            EXPECT_EQ(vexa_image_create(path, VEXA_IMAGE_GRAY, VEXA_FILE_FMT_U8, 1, 1), nullptr);
        }
    }
    // The FIFO must still be one afterwards: the refused create may not replace it with a regular
    // file.
    struct stat st {};
    ASSERT_EQ(stat("fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists("missing"));
    // On POSIX systems a non-blocking read-only open of a FIFO succeeds, and so does a read-only
    // open of a directory. These refusals therefore need a look at the file type, not just a
    // failed open.
    EXPECT_TRUE(logged("[ERR] [vexa_image_open] fifo open failed: ENXIO\n"));
    EXPECT_TRUE(logged("[ERR] [vexa_image_open] dir open failed: EISDIR\n"));
    EXPECT_TRUE(logged("[ERR] [vexa_image_open] missing open failed: ENOENT\n"));
    EXPECT_TRUE(logged("[ERR] [vexa_image_create] fifo open failed: ENXIO\n"));
}

// Handles share nothing: threads each reading and writing their own handles at once,
// several on one file, run without a race (TSan) and get their own frames.
TEST_F(ImageIoTest, HandlesOnSeveralThreads) {
    const format_case c{VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_U16, 40, 30};
    frames content;
    // Steps of 1/8 are exact both as floats and in thousandths, so the threads can compare with
    // ==. Frame 3 holds 0.375, which equals 375 / 1000.
    for (int k = 0; k < 8; ++k)
        content.emplace_back(1200, static_cast<float>(k) / 8.0f);
    save_with_fd("shared.zq", c, content);

    constexpr int kThreads = 4;
    // One slot per thread, allocated before the threads start. Each thread writes only its own
    // element, and the main thread reads them after the joins, so no lock is needed.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. good is captured
        // by reference and outlives the threads, as they are joined in this function.
        threads.emplace_back([t, &good, c] {
            vexa_image_file *r = vexa_image_open("shared.zq", VEXA_IMAGE_DISTANCE);
            const std::string own = "own" + std::to_string(t) + ".zq";
            vexa_image_file *w = vexa_image_create(own.c_str(), c.kind, c.fmt, c.width, c.height);
            std::vector<float> buf(1200);
            // Frames are read from last to first, so each thread depends on its handle finding
            // frames by index, and its own file holds them in reverse order. A null handle or a
            // failed step ends the loop early and shows up as a count below 8.
            for (int k = 7; r != nullptr && w != nullptr && k >= 0; --k) {
                if (vexa_image_read_frame(r, k, buf.data(), 1200) != 1200) break;
                if (buf[0] != static_cast<float>(125 * k) / 1000.0f) break;
                if (vexa_image_append(w, buf.data(), 1200) != 1) break;
                ++good[t];
            }
            vexa_image_close(r);
            vexa_image_close(w);
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Checked here rather than inside the threads, which only count: 8 means that each frame
        // was read, had its expected first sample and was appended.
        EXPECT_EQ(good[t], 8) << "thread " << t;
        image_ptr f(vexa_image_open(("own" + std::to_string(t) + ".zq").c_str(), VEXA_IMAGE_ANY));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vexa_image_frame_count(f.get()), 8);
    }
}

}  // namespace
