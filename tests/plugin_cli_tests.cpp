// The command-line host as a black box: its JSON line, the BMP it writes, the GIF it saves, the
// trace and fault options, exit statuses and usage errors.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gifplugin.h"
#include "writer_support.h"

namespace {

// A BMP file: the file header, then MakePackedDib's DIB.
Bytes BmpFile(int width, int height, int bitCount, const std::vector<uint32_t>& colours,
              const std::vector<std::vector<uint8_t>>& rowsFromTop) {
    HGLOBAL dib = MakePackedDib(width, height, bitCount, colours, rowsFromTop);
    Bytes packed = ReadMemoryBlock(dib);
    GlobalFree(dib);
    Bytes bmp = {'B', 'M'};
    uint32_t size = (uint32_t)(14 + packed.size());
    uint32_t offset = (uint32_t)(14 + 40 + 4 * colours.size());
    for (int i = 0; i < 4; i++) bmp.push_back((uint8_t)(size >> (8 * i)));
    bmp.insert(bmp.end(), 4, 0);
    for (int i = 0; i < 4; i++) bmp.push_back((uint8_t)(offset >> (8 * i)));
    bmp.insert(bmp.end(), packed.begin(), packed.end());
    return bmp;
}

// The 2x2 1-bit image whose GIF is the 44 bytes below, as a BMP file.
Bytes TinyBmp(int bitCount = 1) {
    return BmpFile(2, 2, bitCount, {0x000000, 0xffffff}, {{0, 1}, {1, 0}});
}

const Bytes TINY_GIF = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02,
                        0x00, 0x02, 0x00, 0x00, 0x02, 0x03, 0x44, 0x02, 0x05, 0x00, 0x3b};

// A number from the JSON line, by key.
long long JsonNumber(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -999;
    return strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

class CliTest : public LeakCheckedTest {};

TEST_F(CliTest, UsageErrorsExitWith64AndOneLine) {
    std::string gif = TempPath("t.gif");
    WriteFileBytes(gif, TINY_GIF);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"draw", gif},
        {"info"},
        {"info", gif, "extra"},
        {"info", "--bogus", gif},
        {"info", "--image"},
        {"info", "--image", "x", gif},
        {"load", gif},
        {"load", "--frame", "1.5", gif, TempPath("o.bmp")},
        {"save", "--transparent", "1,2", TempPath("in.bmp"), TempPath("o.gif")},
        {"save", "--cancel-at", "0", TempPath("in.bmp"), TempPath("o.gif")},
        {"save", TempPath("missing.bmp"), TempPath("o.gif")},
        {"info", "--interlace", gif},
        {"--version", "info"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& a : arguments) shown += a + " ";
        SCOPED_TRACE(shown);
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 64);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(CliTest, VersionIsTheProjectVersionUnderBothSpellings) {
    for (const char* option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        ToolRun run = RunTool({option});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "gifplug " GIFPLUG_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CliTest, InfoPrintsTheRecordAsOneJsonLine) {
    std::string gif = TempPath("t.gif");
    Bytes bytes = TINY_GIF;
    // A comment with a quote, a backslash and a byte outside ASCII, before the trailer.
    const Bytes comment = {0x21, 0xfe, 0x05, 'a', '"', '\\', 0xe9, 0x01, 0x00};
    bytes.insert(bytes.end() - 1, comment.begin(), comment.end());
    WriteFileBytes(gif, bytes);
    const std::string expected =
        "{\"result\":1,\"status\":0,\"colorDepth\":1,\"width\":2,\"height\":2,\"rowBytes\":4,"
        "\"imageBytes\":8,\"version\":7,\"interlaceFlag\":0,\"imageCount\":1,"
        "\"comment\":\"a\\\"\\\\\\u00e9\\u0001\"}\n";
    for (const char* memory : {"", "--memory"}) {
        SCOPED_TRACE(memory);
        std::vector<std::string> arguments = {"info"};
        if (*memory) arguments.push_back(memory);
        arguments.push_back(gif);
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CliTest, InfoOnAFileThatIsNotAGifExitsWithItsStatus) {
    std::string file = TempPath("x.gif");
    WriteFileBytes(file, Bytes{'n', 'o', 't', ' ', 'g', 'i', 'f'});
    ToolRun run = RunTool({"info", "--image", "2", file});
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_EQ(JsonNumber(run.out, "result"), 0);
    EXPECT_EQ(JsonNumber(run.out, "status"), 6);
    EXPECT_EQ(run.err, "gifplug: " + file + ": image 2: failure (status 6)\n");
    ToolRun missing = RunTool({"info", "--memory", TempPath("missing.gif")});
    EXPECT_EQ(missing.exitCode, 6);
}

TEST_F(CliTest, InfoFromAFileAndFromMemoryAgreeOnTheCorpus) {
    std::vector<std::string> files = CorpusFiles();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::string path = CorpusDir() + "/" + name;
        ToolRun run = RunTool({"info", path});
        ToolRun memory = RunTool({"info", "--memory", path});
        EXPECT_EQ(run.out, memory.out);
        EXPECT_EQ(run.exitCode, JsonNumber(run.out, "status"));
        Bytes signature = ReadFileBytes(path);
        signature.resize(6);
        long long version = signature == Bytes{'G', 'I', 'F', '8', '9', 'a'}   ? 7
                            : signature == Bytes{'G', 'I', 'F', '8', '7', 'a'} ? 6
                                                                               : 0;
        if (version) {
            EXPECT_EQ(JsonNumber(run.out, "version"), version);
        }
    }
}

TEST_F(CliTest, InfoAgreesWithGiflibOnTheCorpus) {
    if (!HaveGiflib()) GTEST_SKIP() << NO_GIFLIB;
    std::vector<std::string> files = CorpusFiles();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::string path = CorpusDir() + "/" + name;
        // The files giflib cannot read whole are the reader's tests' business.
        DecodedGif gif = ReadWithGiflib(ReadFileBytes(path));
        if (!gif.ok || gif.frames.empty()) continue;
        ToolRun run = RunTool({"info", path});
        EXPECT_EQ(JsonNumber(run.out, "imageCount"), (long long)gif.frames.size());
        EXPECT_EQ(JsonNumber(run.out, "width"), gif.frames[0].width);
        EXPECT_EQ(JsonNumber(run.out, "height"), gif.frames[0].height);
    }
}

TEST_F(CliTest, LoadWritesTheFileHeaderAndThePackedDib) {
    std::string gif = TempPath("t.gif"), bmp = TempPath("t.bmp");
    WriteFileBytes(gif, TINY_GIF);
    WideString path = ToWide(gif);
    HGLOBAL dib = _QVGifFileLoad(path.c_str(), nullptr, 0, 1, 0, 0, 0);
    ASSERT_NE(dib, nullptr);
    Bytes packed = ReadMemoryBlock(dib);
    GlobalFree(dib);
    for (const char* memory : {"", "--memory"}) {
        SCOPED_TRACE(memory);
        std::vector<std::string> arguments = {"load", "--quiet"};
        if (*memory) arguments.push_back(memory);
        arguments.push_back(gif);
        arguments.push_back(bmp);
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        Bytes written = ReadFileBytes(bmp);
        ASSERT_EQ(written.size(), 14 + packed.size());
        EXPECT_EQ(Bytes(written.begin() + 14, written.end()), packed);
        // 'BM', the file size, two zero fields and the offset past a 2-entry table.
        const Bytes header = {'B', 'M', (uint8_t)written.size(), 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0};
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 14), header);
    }
}

TEST_F(CliTest, ALoadThatFailsWritesNothing) {
    std::string gif = TempPath("t.gif"), bmp = TempPath("t.bmp");
    WriteFileBytes(gif, TINY_GIF);
    ToolRun run = RunTool({"load", "--frame", "3", gif, bmp});
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_EQ(run.err, "gifplug: " + gif + ": frame 3: failure (status 6)\n");
    EXPECT_FALSE(FileExists(bmp));
}

TEST_F(CliTest, SaveWritesTheGifToAFileAndThroughMemory) {
    std::string bmp = TempPath("t.bmp");
    WriteFileBytes(bmp, TinyBmp());
    for (const char* memory : {"", "--memory"}) {
        SCOPED_TRACE(memory);
        std::string gif = TempPath(std::string("t") + memory + ".gif");
        std::vector<std::string> arguments = {"save"};
        if (*memory) arguments.push_back(memory);
        arguments.push_back(bmp);
        arguments.push_back(gif);
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFileBytes(gif), TINY_GIF);
    }
}

TEST_F(CliTest, SaveRefusesDeepImagesWithStatusFour) {
    std::string bmp = TempPath("deep.bmp"), gif = TempPath("deep.gif");
    Bytes deep = TinyBmp(8);
    deep[14 + 14] = 24;  // biBitCount
    WriteFileBytes(bmp, deep);
    ToolRun run = RunTool({"save", "--trace", bmp, gif});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, "status 6\nstatus 4\ngifplug: " + gif +
                           ": save: image kind not supported (status 4)\n");
    EXPECT_FALSE(FileExists(gif));
}

TEST_F(CliTest, TraceAndFaultOptionsByCase) {
    std::string bmp = TempPath("t.bmp");
    WriteFileBytes(bmp, TinyBmp());
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string trace;  // the lines before the failure message
        bool written;
        // clang-format off
    } cases[] = {
        {{}, 0, "status 6\ndialog open\nprogress 1 2\ndialog close\nstatus 0\n", true},
        {{"--context"}, 0, "status 6\nprogress 1 2\nstatus 0\n", true},
        {{"--no-dialog"}, 2, "status 6\ndialog open\nstatus 2\n", false},
        {{"--cancel-at", "1"}, 1,
         "status 6\ndialog open\nprogress 1 2\nstatus 1\ndialog close\n", false},
        {{"--fail-write-at", "1"}, 6, "status 6\ndialog open\ndialog close\n", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string gif = TempPath("trace.gif");
        std::vector<std::string> arguments = {"save", "--trace"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(bmp);
        arguments.push_back(gif);
        SCOPED_TRACE(c.trace);
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err.substr(0, c.trace.size()), c.trace) << run.err;
        EXPECT_EQ(FileExists(gif), c.written);
        std::remove(gif.c_str());
    }
}

TEST_F(CliTest, AppendBuildsAnAnimationInAFileAndThroughMemory) {
    std::string bmp = TempPath("t.bmp");
    WriteFileBytes(bmp, TinyBmp());
    for (const char* memory : {"", "--memory"}) {
        SCOPED_TRACE(memory);
        std::string gif = TempPath(std::string("anim") + memory + ".gif");
        for (int i = 0; i < 3; i++) {
            std::vector<std::string> arguments = {"save", "--append", "--delay", "20"};
            if (*memory) arguments.push_back(memory);
            arguments.push_back(bmp);
            arguments.push_back(gif);
            ASSERT_EQ(RunTool(arguments).exitCode, 0);
        }
        DecodedGif decoded = ReadBack(ReadFileBytes(gif));
        ASSERT_TRUE(decoded.ok) << decoded.error;
        ASSERT_EQ(decoded.frames.size(), 3u);
        EXPECT_EQ(decoded.frames[2].delay, 20);
    }
}

// Arguments and paths beyond ASCII (ü, 日本 and an emoji, in the folder and the file names) reach
// the files whole: a save, an append through the plug-in's temporary copy, info from the file and
// through memory, a load, and a failed save whose output is deleted. The folder's listing shows
// each name as given, not one mangled through a code page.
TEST_F(CliTest, PathsBeyondAsciiAreSavedAppendedReadLoadedAndDeleted) {
    for (const char* name : NAMES_BEYOND_ASCII) {
        SCOPED_TRACE(name);
        std::string folder = TempPath(name);
        ASSERT_TRUE(std::filesystem::create_directory(SystemPath(folder)));
        std::string stem = folder + "/" + name;
        std::string bmp = stem + ".bmp", gif = stem + ".gif", frame = stem + "-1.bmp";
        WriteFileBytes(bmp, TinyBmp());

        ToolRun run = RunTool({"save", bmp, gif});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFileBytes(gif), TINY_GIF);
        run = RunTool({"save", "--append", bmp, gif});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const char* memory : {"--quiet", "--memory"}) {
            run = RunTool({"info", memory, gif});
            EXPECT_EQ(run.exitCode, 0) << memory << run.err;
            EXPECT_EQ(JsonNumber(run.out, "imageCount"), 2) << memory << run.out;
        }
        run = RunTool({"load", "--frame", "1", gif, frame});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFileBytes(frame).size(), ReadFileBytes(bmp).size());

        run = RunTool({"save", "--fail-write-at", "3", bmp, stem + "-failed.gif"});
        EXPECT_NE(run.exitCode, 0);
        std::vector<std::string> expected = {
            std::string(name) + "-1.bmp", std::string(name) + ".bmp", std::string(name) + ".gif"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FileNamesIn(folder), expected);
    }
}

TEST_F(CliTest, TheProgressBarIsRedrawnOnlyWhenItChangesAndEndsInOneLine) {
    // 3000 rows of noise, so that every row takes several codes and is reported on its own by
    // the load, as by the save: thousands of reports, most at a percentage already shown.
    const int ROWS = 3000, WIDTH = 64;
    std::vector<std::vector<uint8_t>> rows(ROWS, std::vector<uint8_t>(WIDTH));
    uint32_t noise = 1;
    for (auto& row : rows) {
        for (uint8_t& pixel : row) {
            noise = noise * 1103515245u + 12345u;
            pixel = (uint8_t)(noise >> 30 & 1);
        }
    }
    std::string bmp = TempPath("tall.bmp"), gif = TempPath("tall.gif");
    WriteFileBytes(bmp, BmpFile(WIDTH, ROWS, 1, {0x000000, 0xffffff}, rows));
    ASSERT_EQ(RunTool({"save", "--quiet", bmp, gif}).exitCode, 0);
    // The load's last report is its last row; the save's comes before its last row is written.
    const std::string FULL = "[" + std::string(40, '#') + "] 100%\n";
    const std::string ALMOST = "[" + std::string(39, '#') + ".]  99%\n";
    const struct {
        std::vector<std::string> arguments;
        std::string finalLine;
        // clang-format off
    } runs[] = {
        {{"load", "--force-bar", gif, TempPath("tall-out.bmp")}, FULL},
        {{"save", "--force-bar", bmp, TempPath("tall-out.gif")}, ALMOST},
    };
    // clang-format on
    for (const auto& c : runs) {
        SCOPED_TRACE(c.arguments[0]);
        ToolRun run = RunTool(c.arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Every drawing starts with a carriage return; no two in a row show the same bar.
        ASSERT_FALSE(run.err.empty());
        ASSERT_EQ(run.err[0], '\r');
        std::vector<std::string> drawn;
        for (size_t at = 0; at < run.err.size();) {
            size_t next = std::min(run.err.find('\r', at + 1), run.err.size());
            drawn.push_back(run.err.substr(at + 1, next - at - 1));
            at = next;
        }
        EXPECT_LE(drawn.size(), 101u);
        for (size_t i = 1; i < drawn.size(); i++) EXPECT_NE(drawn[i], drawn[i - 1]) << i;
        EXPECT_EQ(drawn.back(), c.finalLine);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // --quiet draws nothing, and --trace shows every report instead of the bar.
    ToolRun quiet = RunTool({"load", "--quiet", "--force-bar", gif, TempPath("quiet.bmp")});
    EXPECT_EQ(quiet.err, "");
    ToolRun trace = RunTool({"load", "--trace", "--force-bar", gif, TempPath("trace.bmp")});
    EXPECT_EQ(trace.err.find('\r'), std::string::npos);
    size_t reports = 0;
    for (size_t at = trace.err.find("\nprogress "); at != std::string::npos;
         at = trace.err.find("\nprogress ", at + 1)) {
        reports++;
    }
    EXPECT_GT(reports, 101u);
}

TEST_F(CliTest, ALoadComposedOnAHugeScreenWritesTheWholeCanvas) {
    // The tiny image kept (disposal 1) at the bottom right of a 65535 x 9000 screen, in the
    // last byte of its 1-bit rows: the canvas it is composed on is 70 MiB, which the tool writes
    // in more than one piece. The BMP is what the stream asks for, byte for byte, natively and
    // under Wine alike.
    const int WIDTH = 65535, HEIGHT = 9000, STRIDE = 8192, LEFT = 65528, TOP = HEIGHT - 2;
    Bytes gif = TINY_GIF;
    auto put16 = [&](size_t at, int value) {
        gif[at] = (uint8_t)value;
        gif[at + 1] = (uint8_t)(value >> 8);
    };
    put16(6, WIDTH);
    put16(8, HEIGHT);
    gif[22] = 0x04;  // the Graphic Control's packed byte: disposal 1
    put16(28, LEFT);
    put16(30, TOP);
    std::string path = TempPath("huge-screen.gif"), bmp = TempPath("huge-screen.bmp");
    WriteFileBytes(path, gif);
    ToolRun run = RunTool({"load", "--quiet", path, bmp});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<std::vector<uint8_t>> rows(HEIGHT);
    rows[TOP].assign(WIDTH, 0);
    rows[TOP + 1].assign(WIDTH, 0);
    rows[TOP][LEFT + 1] = 1;
    rows[TOP + 1][LEFT] = 1;
    Bytes expected = BmpFile(WIDTH, HEIGHT, 1, {0x000000, 0xffffff}, rows);
    expected[14 + 32] = 0;  // biClrUsed: a full table is given as 0
    Bytes written = ReadFileBytes(bmp);
    ASSERT_EQ(written.size(), 14 + 40 + 8 + (size_t)STRIDE * HEIGHT);
    ASSERT_EQ(written.size(), expected.size());
    auto differs = std::mismatch(written.begin(), written.end(), expected.begin());
    EXPECT_EQ(differs.first, written.end())
        << "first difference at byte " << differs.first - written.begin();
}

}  // namespace
