// Fuzz target of the information entry: the input as a memory stream, measured for image 0 and
// for two more indices taken from its last bytes. What the record says of the stream must agree
// between the three calls, each image's measures must agree with each other, and the host's own
// bytes of the record, like the stream itself, must stay as they were.
#include <string.h>

#include "fuzz_support.h"
#include "gifplugin.h"

namespace {

// What the record holds before every call, so that a byte the scan wrote can be told.
const uint8_t UNWRITTEN = 0xA5;
const int COMMENT_END = GIF_INFO_COMMENT_TEXT + GIF_INFO_COMMENT_SIZE;

struct InfoCall {
    int32_t index;
    int32_t result;
    int status;
    uint8_t record[GIF_INFO_RECORD_SIZE];
};

uint32_t ReadField(const uint8_t* record, int offset, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = value << 8 | record[offset + i];
    return value;
}

int IsUnwritten(const uint8_t* record, int from, int to) {
    for (int i = from; i < to; i++) {
        if (record[i] != UNWRITTEN) return 0;
    }
    return 1;
}

// The measures of one image: the fields the scan writes for the image asked about.
int ImageFieldsUnwritten(const uint8_t* record) {
    return IsUnwritten(record, GIF_INFO_COLOR_DEPTH, GIF_INFO_COLOR_DEPTH + 2) &&
           IsUnwritten(record, GIF_INFO_WIDTH, GIF_INFO_VERSION) &&
           IsUnwritten(record, GIF_INFO_INTERLACE_FLAG, GIF_INFO_INTERLACE_FLAG + 2);
}

void CheckImageFields(const uint8_t* record) {
    uint32_t depth = ReadField(record, GIF_INFO_COLOR_DEPTH, 2);
    uint32_t width = ReadField(record, GIF_INFO_WIDTH, 4);
    uint32_t height = ReadField(record, GIF_INFO_HEIGHT, 4);
    uint32_t rowBytes = ReadField(record, GIF_INFO_ROW_BYTES, 4);
    uint32_t imageBytes = ReadField(record, GIF_INFO_IMAGE_BYTES, 4);
    FUZZ_CHECK(depth >= 1 && depth <= 8);
    FUZZ_CHECK(width <= 65535 && height <= 65535);
    FUZZ_CHECK(rowBytes == (width * depth + 31) / 32 * 4);
    uint64_t fullBytes = (uint64_t)height * rowBytes;
    FUZZ_CHECK(imageBytes == (fullBytes > INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)fullBytes));
    FUZZ_CHECK(ReadField(record, GIF_INFO_INTERLACE_FLAG, 2) <= 1);
}

void CheckCall(const InfoCall* call) {
    const uint8_t* record = call->record;
    FUZZ_CHECK(call->result == 0 || call->result == 1);
    FUZZ_CHECK(call->status == 0 || call->status == 6);
    FUZZ_CHECK(call->result == 0 || call->status == 0);
    // The host's bytes: between the depth and the width, behind the image count, after the text.
    FUZZ_CHECK(IsUnwritten(record, GIF_INFO_COLOR_DEPTH + 2, GIF_INFO_WIDTH));
    FUZZ_CHECK(IsUnwritten(record, GIF_INFO_IMAGE_COUNT + 2, GIF_INFO_COMMENT_TEXT));
    FUZZ_CHECK(IsUnwritten(record, COMMENT_END, GIF_INFO_RECORD_SIZE));
    if (call->status != 0) {
        // The walk never completed: not a GIF, or nothing to read. Nothing is measured then.
        FUZZ_CHECK(IsUnwritten(record, 0, GIF_INFO_RECORD_SIZE));
        return;
    }
    uint32_t version = ReadField(record, GIF_INFO_VERSION, 2);
    FUZZ_CHECK(version == 6 || version == 7);
    uint32_t count = ReadField(record, GIF_INFO_IMAGE_COUNT, 2);
    uint32_t wanted = call->index < 0 ? 0 : (uint32_t)call->index;
    if (wanted < count) {
        CheckImageFields(record);
    } else if (count < 65535) {  // a saturated count tells nothing of the index
        FUZZ_CHECK(ImageFieldsUnwritten(record));
    }
    // A comment copied in is cut to leave room for its terminator.
    const uint8_t* last = record + COMMENT_END - 1;
    FUZZ_CHECK(*last == UNWRITTEN || *last == 0);
}

// What the record says of the stream, not of one image, is the same whatever the index.
void CheckSameStream(const InfoCall* first, const InfoCall* other) {
    FUZZ_CHECK(first->result == other->result);
    FUZZ_CHECK(first->status == other->status);
    const uint8_t* a = first->record;
    const uint8_t* b = other->record;
    FUZZ_CHECK(memcmp(a + GIF_INFO_VERSION, b + GIF_INFO_VERSION, 2) == 0);
    FUZZ_CHECK(memcmp(a + GIF_INFO_IMAGE_COUNT, b + GIF_INFO_IMAGE_COUNT, 2) == 0);
    FUZZ_CHECK(
        memcmp(a + GIF_INFO_COMMENT_TEXT, b + GIF_INFO_COMMENT_TEXT, GIF_INFO_COMMENT_SIZE) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginFuzzInput();
    Bytes input(data, data + size);
    HGLOBAL stream = MakeMemoryBlock(input);
    FUZZ_CHECK(stream != nullptr);
    // The indices come from the stream's own last bytes, which a trailer and the image data
    // before it leave to chance: one signed byte (-1 counts as 0) and one 16-bit index.
    InfoCall calls[3];
    calls[0].index = 0;
    calls[1].index = size >= 1 ? (int8_t)data[size - 1] : 0;
    calls[2].index = size >= 3 ? (int32_t)(data[size - 3] | data[size - 2] << 8) : 1;
    for (InfoCall& call : calls) {
        memset(call.record, UNWRITTEN, sizeof call.record);
        call.result = _QVGifFileInfo(nullptr, stream, call.index, call.record);
        call.status = GetLastHostStatus();
        CheckCall(&call);
    }
    CheckSameStream(&calls[0], &calls[1]);
    CheckSameStream(&calls[0], &calls[2]);
    FUZZ_CHECK(ReadMemoryBlock(stream) == input);
    GlobalFree(stream);
    EndFuzzInput();
    return 0;
}
