// gifplug: the command-line host over the plug-in and the stand-in host library. Each command
// calls exactly one exported entry point: info measures a GIF, load writes one frame as a BMP,
// save writes a BMP as a GIF (or appends it as the last frame of an animation).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_line.h"
#include "gifplugin.h"
#include "host_controls.h"
#include "utf16.h"

namespace {

const int EXIT_USAGE = 64;
// What --context passes: any non-null value of the program's own.
const uint64_t OWN_PROGRESS_CONTEXT = 0x51564346;

const char USAGE[] =
    "usage: gifplug info [options] [--image N] FILE\n"
    "       gifplug load [options] [--frame N] FILE OUT.bmp\n"
    "       gifplug save [options] [--interlace] [--transparent R,G,B] [--comment TEXT]\n"
    "                    [--append] [--delay N] IN.bmp OUT.gif\n"
    "       gifplug --version\n"
    "options: --memory --context --quiet --trace --cancel-at K --fail-write-at K --no-dialog\n"
    "         --force-bar (draw the progress bar when stderr is not a terminal: a test aid)\n";

struct Options {
    std::string command;
    std::vector<std::string> files;
    bool memory = false;
    bool context = false;
    bool quiet = false;
    bool trace = false;
    bool noDialog = false;
    bool forceBar = false;
    int cancelAt = 0;
    int failWriteAt = 0;
    int index = 0;  // --image or --frame
    bool interlace = false;
    bool transparent = false;
    unsigned red = 0, green = 0, blue = 0;
    std::string comment;
    bool append = false;
    uint32_t delay = 0;
};

volatile sig_atomic_t interrupted = 0;

// A load reports every row, thousands of times for a tall image, mostly at the same percentage:
// the bar is redrawn only when its percentage moves, at most BAR_REDRAWS_PER_SECOND times a
// second, and what it last heard is drawn once more at the end if a redraw was held back.
const int BAR_REDRAWS_PER_SECOND = 20;
const int BAR_WIDTH = 40;

struct ProgressBar {
    bool enabled;
    int shownPercent;   // -1 before the first draw
    int latestPercent;  // -1 before the first report
    std::chrono::steady_clock::time_point lastDraw;
};

ProgressBar progressBar = {false, -1, -1, {}};

void OnInterrupt(int) { interrupted = 1; }

void DrawBar(ProgressBar* state, std::chrono::steady_clock::time_point now) {
    char bar[BAR_WIDTH + 1];
    int filled = state->latestPercent * BAR_WIDTH / 100;
    for (int i = 0; i < BAR_WIDTH; i++) bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = 0;
    fprintf(stderr, "\r[%s] %3d%%", bar, state->latestPercent);
    state->shownPercent = state->latestPercent;
    state->lastDraw = now;
}

int ShowProgress(int done, int total, uint64_t) {
    ProgressBar* state = &progressBar;
    if (state->enabled && total > 0) {
        state->latestPercent = done >= total ? 100
                               : done <= 0   ? 0
                                             : (int)((int64_t)done * 100 / total);
        auto now = std::chrono::steady_clock::now();
        const auto interval = std::chrono::milliseconds(1000 / BAR_REDRAWS_PER_SECOND);
        if (state->latestPercent != state->shownPercent &&
            (state->shownPercent < 0 || now - state->lastDraw >= interval)) {
            DrawBar(state, now);
        }
    }
    // Ctrl-C answers like the dialog's Cancel button.
    return interrupted ? 0 : 1;
}

// Ends the bar's line, showing the last report.
void FinishBar(ProgressBar* state) {
    if (state->shownPercent < 0) return;
    if (state->latestPercent != state->shownPercent) {
        DrawBar(state, std::chrono::steady_clock::now());
    }
    fputc('\n', stderr);
}

void PrintTrace(const char* line) { fprintf(stderr, "%s\n", line); }

int UsageError(const std::string& message) {
    fprintf(stderr, "gifplug: %s (gifplug --help shows the usage)\n", message.c_str());
    return EXIT_USAGE;
}

// Whole non-negative decimal numbers only; anything else is a usage error.
bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
    if (text.empty() || text.size() > 12) return false;
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size()) return false;
    for (size_t i = start; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    long long parsed = strtoll(text.c_str(), nullptr, 10);
    if (parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool ParseColour(const std::string& text, Options* options) {
    size_t first = text.find(',');
    size_t second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second == std::string::npos) return false;
    long long r, g, b;
    if (!ParseNumber(text.substr(0, first), 0, 255, &r) ||
        !ParseNumber(text.substr(first + 1, second - first - 1), 0, 255, &g) ||
        !ParseNumber(text.substr(second + 1), 0, 255, &b)) {
        return false;
    }
    options->red = (unsigned)r;
    options->green = (unsigned)g;
    options->blue = (unsigned)b;
    return true;
}

// 0 when the arguments are good, else the exit status of the usage error already reported.
int ParseArguments(const std::vector<std::string>& argv, Options* options) {
    int argc = (int)argv.size();
    if (argc < 2) return UsageError("no command");
    options->command = argv[1];
    if (options->command == "--help" || options->command == "-h") {
        fputs(USAGE, stdout);
        return -1;
    }
    if (options->command == "--version" || options->command == "-V") {
        if (argc > 2) return UsageError("--version takes nothing after it");
        fputs("gifplug " GIFPLUG_VERSION "\n", stdout);
        return -1;
    }
    const std::string& command = options->command;
    if (command != "info" && command != "load" && command != "save") {
        return UsageError("unknown command '" + command + "'");
    }
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        std::string value = hasValue ? argv[i + 1] : "";
        long long number = 0;
        auto needs = [&](bool ok) {
            return ok ? 0 : UsageError("bad or missing value for " + arg);
        };
        if (arg == "--memory")
            options->memory = true;
        else if (arg == "--context")
            options->context = true;
        else if (arg == "--quiet")
            options->quiet = true;
        else if (arg == "--trace")
            options->trace = true;
        else if (arg == "--no-dialog")
            options->noDialog = true;
        else if (arg == "--force-bar")
            options->forceBar = true;
        else if (arg == "--cancel-at" || arg == "--fail-write-at") {
            if (int e = needs(hasValue && ParseNumber(value, 1, 2147483647, &number))) return e;
            (arg == "--cancel-at" ? options->cancelAt : options->failWriteAt) = (int)number;
            i++;
        } else if ((arg == "--image" && command == "info") ||
                   (arg == "--frame" && command == "load")) {
            if (int e = needs(hasValue && ParseNumber(value, INT32_MIN, INT32_MAX, &number)))
                return e;
            options->index = (int)number;
            i++;
        } else if (command == "save" && arg == "--interlace")
            options->interlace = true;
        else if (command == "save" && arg == "--append")
            options->append = true;
        else if (command == "save" && arg == "--transparent") {
            if (int e = needs(hasValue && ParseColour(value, options))) return e;
            options->transparent = true;
            i++;
        } else if (command == "save" && arg == "--comment") {
            if (int e = needs(hasValue)) return e;
            options->comment = value;
            i++;
        } else if (command == "save" && arg == "--delay") {
            if (int e = needs(hasValue && ParseNumber(value, 0, 4294967295LL, &number))) return e;
            options->delay = (uint32_t)number;
            i++;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            return UsageError("unknown option '" + arg + "'");
        } else {
            options->files.push_back(arg);
        }
    }
    size_t wanted = command == "info" ? 1 : 2;
    if (options->files.size() != wanted) return UsageError("wrong number of files");
    return 0;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    // Measured first and read in one go: a byte-at-a-time iterator is slow on a large BMP.
    // Names are UTF-8 here; the path type hands them to the system whole, on Windows as UTF-16.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff size = in.tellg();
    if (size < 0 || !in.seekg(0)) return false;
    bytes->resize((size_t)size);
    return size == 0 || (bool)in.read((char*)bytes->data(), size);
}

// A run of bytes to write.
struct ByteSpan {
    const uint8_t* bytes;
    size_t count;
};

// The Windows C runtime's write answers the count it wrote as an int, so that one write of
// 2 GiB or more (a 65535 x 65535 canvas is 4 GiB) comes back negative and the stream library
// retries it for ever: every write stays below that, in pieces large enough to cost nothing.
const size_t WRITE_PIECE_BYTES = (size_t)1 << 26;

// Writes the spans one after the other as the whole file.
bool WriteWholeFile(const std::string& path, const ByteSpan* spans, size_t spanCount) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (size_t i = 0; i < spanCount; i++) {
        for (size_t done = 0; done < spans[i].count && out;) {
            size_t piece = spans[i].count - done;
            if (piece > WRITE_PIECE_BYTES) piece = WRITE_PIECE_BYTES;
            out.write((const char*)spans[i].bytes + done, (std::streamsize)piece);
            done += piece;
        }
    }
    out.close();
    return !out.fail();
}

// A movable global block holding bytes, or null.
HGLOBAL MakeBlock(const uint8_t* bytes, size_t count) {
    HGLOBAL block = GlobalAlloc(GHND, count);
    if (!block) return nullptr;
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return nullptr;
    }
    if (count) memcpy(p, bytes, count);
    GlobalUnlock(block);
    return block;
}

// The stream selector for FILE: its path, or with --memory an empty path and a host block with
// its bytes (a null block when FILE cannot be read).
HGLOBAL SelectStream(const Options& options, const std::string& file, WideString* path) {
    if (!options.memory) {
        *path = Utf8ToUtf16(file);
        return nullptr;
    }
    path->clear();
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(file, &bytes)) return nullptr;
    return MakeBlock(bytes.data(), bytes.size());
}

uint32_t ReadLE32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t ReadLE16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void PutLE32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(value >> (8 * i));
}

void AppendJsonString(std::string* out, const char* text) {
    out->push_back('"');
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            out->push_back('\\');
            out->push_back((char)*p);
        } else if (*p >= 0x20 && *p <= 0x7E) {
            out->push_back((char)*p);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", *p);
            out->append(escape);
        }
    }
    out->push_back('"');
}

int RunInfo(const Options& options) {
    WideString path;
    HGLOBAL block = SelectStream(options, options.files[0], &path);
    std::vector<uint8_t> record(GIF_INFO_RECORD_SIZE, 0);
    int result = _QVGifFileInfo(path.c_str(), block, options.index, record.data());
    if (block) GlobalFree(block);

    // The comment is read up to its NUL, never past the end of its field.
    std::string comment(
        (const char*)&record[GIF_INFO_COMMENT_TEXT],
        strnlen((const char*)&record[GIF_INFO_COMMENT_TEXT], GIF_INFO_COMMENT_SIZE));
    std::string line =
        "{\"result\":" + std::to_string(result) +
        ",\"status\":" + std::to_string(GetLastHostStatus()) +
        ",\"colorDepth\":" + std::to_string(ReadLE16(&record[GIF_INFO_COLOR_DEPTH])) +
        ",\"width\":" + std::to_string(ReadLE32(&record[GIF_INFO_WIDTH])) +
        ",\"height\":" + std::to_string(ReadLE32(&record[GIF_INFO_HEIGHT])) +
        ",\"rowBytes\":" + std::to_string((int32_t)ReadLE32(&record[GIF_INFO_ROW_BYTES])) +
        ",\"imageBytes\":" + std::to_string((int32_t)ReadLE32(&record[GIF_INFO_IMAGE_BYTES])) +
        ",\"version\":" + std::to_string(ReadLE16(&record[GIF_INFO_VERSION])) +
        ",\"interlaceFlag\":" + std::to_string(ReadLE16(&record[GIF_INFO_INTERLACE_FLAG])) +
        ",\"imageCount\":" + std::to_string(ReadLE16(&record[GIF_INFO_IMAGE_COUNT])) +
        ",\"comment\":";
    AppendJsonString(&line, comment.c_str());
    line += "}\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    return 0;
}

int RunLoad(const Options& options) {
    WideString path;
    HGLOBAL block = SelectStream(options, options.files[0], &path);
    HGLOBAL dib = _QVGifFileLoad(path.c_str(), block, options.index,
                                 options.context ? OWN_PROGRESS_CONTEXT : 0, 0, 0, 0);
    if (block) GlobalFree(block);
    if (!dib) return 0;

    size_t size = GlobalSize(dib);
    void* locked = GlobalLock(dib);
    const uint8_t* packed = (const uint8_t*)locked;
    bool written = false;
    if (packed && size >= 40) {
        // The block's own pointer: a global block is aligned for any header.
        const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)locked;
        uint32_t entries = header->biClrUsed         ? header->biClrUsed
                           : header->biBitCount <= 8 ? (1u << header->biBitCount)
                                                     : 0;
        // The file header, then the DIB straight from its block: no copy of a canvas that may
        // be gigabytes.
        uint8_t fileHeader[14] = {'B', 'M'};
        PutLE32(&fileHeader[2], (uint32_t)(14 + size));
        PutLE32(&fileHeader[10], 14 + 40 + 4 * entries);
        const ByteSpan spans[] = {{fileHeader, sizeof fileHeader}, {packed, size}};
        written = WriteWholeFile(options.files[1], spans, 2);
    }
    if (packed) GlobalUnlock(dib);
    GlobalFree(dib);
    if (!written) {
        fprintf(stderr, "gifplug: %s: cannot write\n", options.files[1].c_str());
        return 1;
    }
    return 0;
}

int RunSave(const Options& options) {
    const std::string& in = options.files[0];
    const std::string& out = options.files[1];
    std::vector<uint8_t> bmp;
    if (!ReadWholeFile(in, &bmp) || bmp.size() < 14 + 40 || bmp[0] != 'B' || bmp[1] != 'M') {
        return UsageError("cannot read " + in + " as a BMP file");
    }
    HGLOBAL dib = MakeBlock(bmp.data() + 14, bmp.size() - 14);
    if (!dib) {
        fprintf(stderr, "gifplug: %s: out of memory\n", in.c_str());
        return 6;
    }

    WideString path = options.memory ? WideString() : Utf8ToUtf16(out);
    HGLOBAL stream = nullptr;
    if (options.memory && options.append) {
        std::vector<uint8_t> existing;
        if (ReadWholeFile(out, &existing)) stream = MakeBlock(existing.data(), existing.size());
    }
    int result = _QVGifFileSave(
        path.c_str(), dib, &stream, options.interlace, options.transparent, (uint16_t)options.red,
        (uint16_t)options.green, (uint16_t)options.blue, options.append, options.delay,
        options.comment.c_str(), options.context ? OWN_PROGRESS_CONTEXT : 0, 0, 0, 0);
    GlobalFree(dib);
    int failed = 0;
    if (options.memory && stream) {
        // On success the block holds the new stream; after a failure it is still the old one.
        if (result) {
            size_t size = GlobalSize(stream);
            const uint8_t* bytes = (const uint8_t*)GlobalLock(stream);
            const ByteSpan whole = {bytes, size};
            if (!bytes || !WriteWholeFile(out, &whole, 1)) {
                fprintf(stderr, "gifplug: %s: cannot write\n", out.c_str());
                failed = 1;
            }
            if (bytes) GlobalUnlock(stream);
        }
        QVFreeMemory(stream);
    }
    return failed;
}

const char* DescribeStatus(int status) {
    switch (status) {
    case GIF_STATUS_CANCELLED: return "cancelled";
    case GIF_STATUS_NO_DIALOG: return "progress dialog could not be opened";
    case GIF_STATUS_UNSUPPORTED_KIND: return "image kind not supported";
    default: return "failure";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int usage = ParseArguments(GetUtf8Arguments(argc, argv), &options))
        return usage < 0 ? 0 : usage;

    ResetHostControls();
    progressBar.enabled = !options.quiet && !options.trace && (options.forceBar || isatty(2));
    SetHostProgressHook(ShowProgress);
    if (options.trace) SetHostTraceHook(PrintTrace);
    if (options.cancelAt) CancelProgressAt(options.cancelAt);
    if (options.failWriteAt) FailWriteAt(options.failWriteAt);
    if (options.noDialog) FailDialogOpen(1);
    signal(SIGINT, OnInterrupt);

    int toolFailure = options.command == "info"   ? RunInfo(options)
                      : options.command == "load" ? RunLoad(options)
                                                  : RunSave(options);
    if (toolFailure == EXIT_USAGE) return EXIT_USAGE;
    FinishBar(&progressBar);

    int status = GetLastHostStatus();
    if (status < 0) status = GIF_STATUS_FAILURE;
    if (status != GIF_STATUS_SUCCESS) {
        std::string file = options.command == "save" ? options.files[1] : options.files[0];
        std::string where = options.command == "info"   ? "image " + std::to_string(options.index)
                            : options.command == "load" ? "frame " + std::to_string(options.index)
                            : options.append            ? "append"
                                                        : "save";
        fprintf(stderr, "gifplug: %s: %s: %s (status %d)\n", file.c_str(), where.c_str(),
                DescribeStatus(status), status);
    }
    if (status == GIF_STATUS_SUCCESS && toolFailure) return GIF_STATUS_FAILURE;
    return status;
}
