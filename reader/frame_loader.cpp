// The frame loader of the GIF reader: walks a whole GIF stream to the requested image and returns
// it as a packed DIB, either alone in a DIB of its own size or, for images that keep what was
// drawn before them, composed in stream order on a canvas the size of the logical screen, in
// the first composed image's colours or, where the later images' tables disagree, in their own.
#include "frame_loader.h"

#include <emmintrin.h>
#include <string.h>

#include "byte_vectors.h"
#include "descriptors.h"
#include "dib_layout.h"
#include "extensions.h"
#include "gif_format.h"
#include "lzw_decoder.h"
#include "source_buffer.h"

#define DIB_HEADER_BYTES 40

// A DIB being built or drawn; header is non-null while the block is locked.
struct DibBlock {
    HGLOBAL handle;
    BITMAPINFOHEADER* header;
    uint8_t* bits;   // first (bottom) pixel row
    int32_t stride;  // bytes per row, a multiple of 4
};

// The most colours a canvas DIB lists; further ones show as the nearest of these.
#define LISTED_COLOURS 256
// The set of 24-bit colours a colour canvas shows: one bit each.
#define COLOUR_SET_BYTES ((SIZE_T)1 << 21)
// Colours already matched to a listed one, by a hash of the colour.
#define MATCH_SLOTS 65536

// A composed image's colour table where the stream holds it: RGB triples in the source block, or
// none (all black) for an image that takes a global table the stream does not have.
struct TableRef {
    const uint8_t* rgb;
    uint32_t entries;
};

// The canvas drawn in each image's own colours, packed into the canvas DIB once the requested
// frame is drawn. Only loads whose composed tables disagree build it.
struct ColourCanvas {
    HGLOBAL pixelsHandle;
    uint32_t* pixels;  // screen width x height colours, bottom row first
    HGLOBAL tablesHandle;
    TableRef* tables;  // each drawn composed image's table, in stream order
    uint32_t tableCount;
    uint32_t tableCapacity;
    HGLOBAL matchHandle;   // the colour set and the match cache while the DIB is packed
    uint32_t lookup[256];  // the image being drawn: its colour of each index
    int depth;             // the depth of a canvas built from the first composed image
};

// Everything one load holds, so that every path out of it, a fault included, releases it all.
struct FrameLoad {
    ReaderContext reader;
    DibBlock canvas;       // logical-screen sized; built by the first composed image
    DibBlock image;        // the requested image alone
    FrameControl control;  // the latest Graphic Control Extension's values
    int32_t frameCounter;  // index of the next image descriptor, from 0
    int colourBits;        // 1 to 8: colour resolution, raised by the table of each image drawn
    uint16_t screenWidth;
    uint16_t screenHeight;
    int globalSizeField;         // 0 to 7, also when the stream has no global table
    int startColourBits;         // colourBits as the screen descriptor gives it
    const uint8_t* walkStart;    // the first byte behind the global table
    const uint8_t* globalTable;  // the global table's triples, null when there is none

    // Whether the composed images up to the requested frame agree on their colours.
    int learning;        // 1: the walk only reads the tables, decoding and drawing nothing
    int decided;         // 1: drawColours has been chosen for this load
    int drawColours;     // 1: composed images go onto the colour canvas
    int tablesDiffer;    // 1: a later composed image's table is not the start of the first one's
    int haveFirstTable;  // 1: firstTable holds the first composed image's table
    uint32_t firstEntries;
    RGBQUAD firstTable[256];
    ColourCanvas colours;
};

// Reads a table of 2^(sizeField+1) RGB triples at cursor into palette as RGBQUADs. 0, reading
// nothing, when the table would run past the end of the stream: an image drawn with colours
// the stream does not hold would be a wrong picture, so the load gives no frame there, while
// the information scan passes over the cut table and counts what came before it.
static int ReadColourTable(ReaderContext* reader, RGBQUAD* palette, int sizeField) {
    int entries = 2 << sizeField;
    if (reader->end - reader->cursor < 3 * entries) return 0;
    const uint8_t* p = reader->cursor;
    for (int i = 0; i < entries; i++, p += 3) {
        palette[i].rgbRed = p[0];
        palette[i].rgbGreen = p[1];
        palette[i].rgbBlue = p[2];
        palette[i].rgbReserved = 0;
    }
    reader->cursor = p;
    return 1;
}

// A zero-pixel, locked packed DIB of width x height at depth bits with the given colour table.
static int BuildDib(ReaderContext* reader, DibBlock* dib, uint32_t width, uint32_t height,
                    int depth, const RGBQUAD* table, uint32_t entries) {
    // At most 65535 x 65535 at 8 bits: the block size stays below 2^32.
    uint32_t stride = (uint32_t)DibStride(width, (uint32_t)depth);
    uint64_t imageBytes = (uint64_t)height * stride;
    uint64_t tableBytes = (uint64_t)entries * sizeof(RGBQUAD);
    void* contents = nullptr;
    if (!AllocLockedBlock(reader, (SIZE_T)(DIB_HEADER_BYTES + tableBytes + imageBytes),
                          &dib->handle, &contents)) {
        return 0;
    }
    uint8_t* block = (uint8_t*)contents;
    BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)contents;
    header->biSize = DIB_HEADER_BYTES;
    header->biWidth = (LONG)width;
    header->biHeight = (LONG)height;
    header->biPlanes = 1;
    header->biBitCount = (WORD)depth;
    header->biCompression = 0;
    header->biSizeImage = (DWORD)imageBytes;
    header->biXPelsPerMeter = 0;
    header->biYPelsPerMeter = 0;
    header->biClrUsed = entries == (1u << depth) ? 0 : entries;
    header->biClrImportant = 0;
    memcpy(block + DIB_HEADER_BYTES, table, (size_t)tableBytes);
    dib->header = header;
    dib->bits = block + DIB_HEADER_BYTES + tableBytes;
    dib->stride = (int32_t)stride;
    return 1;
}

static void ReleaseDib(DibBlock* dib) {
    FreeLockedBlock(&dib->handle);
    dib->header = nullptr;
}

static void ReleaseColourCanvas(ColourCanvas* colours) {
    FreeLockedBlock(&colours->pixelsHandle);
    FreeLockedBlock(&colours->tablesHandle);
    FreeLockedBlock(&colours->matchHandle);
    colours->pixels = nullptr;
    colours->tables = nullptr;
    colours->tableCount = 0;
}

static void ReleaseLoad(FrameLoad* load) {
    ReleaseDib(&load->image);
    ReleaseDib(&load->canvas);
    ReleaseColourCanvas(&load->colours);
    FreeWorkBuffers(&load->reader);
}

static inline uint32_t ColourOf(const RGBQUAD& entry) {
    return (uint32_t)entry.rgbRed << 16 | (uint32_t)entry.rgbGreen << 8 | entry.rgbBlue;
}

// Signature, logical screen descriptor and global colour table.
static int ReadStreamHeader(FrameLoad* load) {
    ReaderContext* reader = &load->reader;
    ScreenDescriptor screen;
    if (!ReadScreenDescriptor(reader, &screen)) return 0;
    load->screenWidth = screen.width;
    load->screenHeight = screen.height;
    load->colourBits = screen.colourBits;
    load->globalSizeField = screen.tableSizeField;
    if (screen.hasTable) {
        load->globalTable = reader->cursor;
        if (!ReadColourTable(reader, reader->globalPalette, load->globalSizeField)) return 0;
    }
    load->startColourBits = load->colourBits;
    load->walkStart = reader->cursor;
    return 1;
}

// Keeps the first composed image's table, and notes when a later one's entries are not, index
// for index, the start of it: only then does the canvas need each image's own colours.
static void NoteComposedTable(FrameLoad* load, const RGBQUAD* table, uint32_t entries) {
    if (!load->haveFirstTable) {
        memcpy(load->firstTable, table, entries * sizeof(RGBQUAD));
        load->firstEntries = entries;
        load->haveFirstTable = 1;
        return;
    }
    if (entries > load->firstEntries || memcmp(table, load->firstTable, entries * sizeof(RGBQUAD)))
        load->tablesDiffer = 1;
}

// The colour canvas, built by the first composed image: every pixel in that image's colour 0, as
// on a DIB canvas, and room for the table of every composed image up to frameIndex.
static int BuildColourCanvas(FrameLoad* load, int depth, uint32_t firstColour, int32_t frameIndex) {
    ReaderContext* reader = &load->reader;
    ColourCanvas* colours = &load->colours;
    uint64_t count = (uint64_t)load->screenWidth * load->screenHeight;
    void* contents = nullptr;
    // A screen without pixels still gets a block: one of no bytes could not be locked.
    uint64_t bytes = (count ? count : 1) * sizeof(uint32_t);
    if (!AllocLockedBlock(reader, (SIZE_T)bytes, &colours->pixelsHandle, &contents)) {
        return 0;
    }
    colours->pixels = (uint32_t*)contents;
    if (firstColour) {
        for (uint64_t i = 0; i < count; i++) colours->pixels[i] = firstColour;
    }
    // Every later image takes at least its introducer and descriptor from the stream.
    uint64_t capacity = (uint64_t)(reader->end - reader->cursor) / (1 + IMAGE_DESCRIPTOR_BYTES) + 2;
    int64_t wanted = (int64_t)frameIndex - load->frameCounter + 1;
    if (wanted > 0 && (uint64_t)wanted < capacity) capacity = (uint64_t)wanted;
    if (!AllocLockedBlock(reader, (SIZE_T)(capacity * sizeof(TableRef)), &colours->tablesHandle,
                          &contents)) {
        return 0;
    }
    colours->tables = (TableRef*)contents;
    colours->tableCapacity = (uint32_t)capacity;
    colours->depth = depth;
    return 1;
}

// Points the row writer at the colour canvas for the next composed image, with that image's own
// colours, and keeps its table for the canvas DIB's colour order.
static void DrawOnColours(FrameLoad* load, const RGBQUAD* table, uint32_t entries,
                          const uint8_t* tableBytes) {
    ReaderContext* reader = &load->reader;
    ColourCanvas* colours = &load->colours;
    for (uint32_t i = 0; i < 256; i++) colours->lookup[i] = i < entries ? ColourOf(table[i]) : 0;
    if (colours->tableCount < colours->tableCapacity) {
        colours->tables[colours->tableCount].rgb = tableBytes;
        colours->tables[colours->tableCount].entries = entries;
        colours->tableCount++;
    }
    reader->header = nullptr;
    reader->bits = nullptr;
    reader->stride = 0;
    reader->colours = colours->pixels;
    reader->colourLookup = colours->lookup;
    reader->padColour = ColourOf(load->firstTable[0]);
    reader->canvasWidth = load->screenWidth;
    reader->canvasDepth = colours->depth;
}

// Decodes the image whose data starts at cursor into a new image DIB (alone) or the canvas
// (composed), building whichever is needed. tableBytes is where the stream holds the image's
// table (null: none). Returns the DIB drawn into, or null on failure.
static DibBlock* DrawImage(FrameLoad* load, const ImageDescriptor* image, const uint8_t* tableBytes,
                           int composed, int32_t frameIndex, uint64_t progressContext) {
    ReaderContext* reader = &load->reader;
    int tableBits = ImageTableBits(image, load->globalSizeField);
    if (tableBits > load->colourBits) load->colourBits = tableBits;
    int depth = load->colourBits == 1 ? 1 : load->colourBits <= 4 ? 4 : 8;
    // Without a global table the image still gets the global table's entries, all zeros.
    const RGBQUAD* table = image->hasTable ? reader->localPalette : reader->globalPalette;
    uint32_t entries = 1u << tableBits;
    DibBlock* target;
    reader->colours = nullptr;
    reader->canvasZero = 0;
    if (composed) {
        target = &load->canvas;
        // A canvas built now is zero-filled, and one image writes each of its rows once.
        reader->canvasZero = !load->drawColours && !target->handle;
        if (load->drawColours) {
            if (!load->colours.pixels &&
                !BuildColourCanvas(load, depth, ColourOf(table[0]), frameIndex)) {
                return nullptr;
            }
            DrawOnColours(load, table, entries, tableBytes);
        } else if (!target->handle && !BuildDib(reader, target, load->screenWidth,
                                                load->screenHeight, depth, table, entries)) {
            return nullptr;
        }
        reader->left = image->left;
        reader->top = image->top;
        reader->canvasHeight = load->screenHeight;
    } else {
        target = &load->image;
        if (!BuildDib(reader, target, image->width, image->height, depth, table, entries)) {
            return nullptr;
        }
        reader->left = 0;
        reader->top = 0;
        reader->canvasHeight = image->height;
    }
    if (!reader->colours) {
        reader->header = target->header;
        reader->bits = target->bits;
        reader->stride = target->stride;
    }
    if (!DecodeImageData(image->width, image->interlaced, reader, progressContext,
                         load->control.transparentIndex, composed)) {
        return nullptr;
    }
    return target;
}

static DibBlock* WalkToFrame(FrameLoad* load, int32_t frameIndex, uint64_t progressContext);

// Steps over an image's data, from its minimum code size byte, without decoding it.
static void PassOverImage(FrameLoad* load) {
    uint8_t minCodeSize;
    FetchByte(&load->reader, &minCodeSize);
    SkipSubBlocks(&load->reader);
    load->frameCounter++;
}

// Before the first composed image is drawn: walks on from its introducer to the requested frame,
// reading tables and skipping data, to learn whether the canvas needs each image's own colours
// (the requested frame composed, and a later composed table not the start of the first one).
// Everything the walk moves is put back.
static void LearnTables(FrameLoad* load, const uint8_t* introducer, int32_t frameIndex) {
    FrameLoad saved;
    RGBQUAD savedLocal[256];
    memcpy(&saved, load, sizeof saved);
    memcpy(savedLocal, load->reader.localPalette, sizeof savedLocal);
    load->learning = 1;
    load->haveFirstTable = 0;
    load->tablesDiffer = 0;
    load->reader.cursor = introducer;
    DibBlock* reached = WalkToFrame(load, frameIndex, 0);
    int drawColours = reached == &load->canvas && load->tablesDiffer;
    memcpy(load, &saved, sizeof saved);
    memcpy(load->reader.localPalette, savedLocal, sizeof savedLocal);
    load->decided = 1;
    load->drawColours = drawColours;
}

// The block walk from behind the colour table to the requested frame. Returns the DIB that holds
// it, or null when the stream fails or ends first. A learning walk returns the canvas when the
// requested image is composed and the image DIB when it stands alone, building neither.
static DibBlock* WalkToFrame(FrameLoad* load, int32_t frameIndex, uint64_t progressContext) {
    ReaderContext* reader = &load->reader;
    for (;;) {
        uint8_t introducer;
        if (reader->cursor >= reader->end || !FetchByte(reader, &introducer)) return nullptr;
        if (introducer == INTRODUCER_TRAILER) return nullptr;
        if (introducer == INTRODUCER_EXTENSION) {
            ParseExtension(*reader->cursor, reader, &load->control);
            continue;
        }
        // Anything else between blocks, such as the rest of a chain the decoder left unread
        // behind an end code, is passed over a byte at a time.
        if (introducer != INTRODUCER_IMAGE) continue;

        const uint8_t* introducerAt = reader->cursor - 1;
        ImageDescriptor image;
        ReadImageDescriptor(reader, &image);
        reader->imageHeight = image.height;
        const uint8_t* tableBytes = image.hasTable ? reader->cursor : load->globalTable;
        if (image.hasTable && !ReadColourTable(reader, reader->localPalette, image.tableSizeField))
            return nullptr;
        int composed = load->control.disposal == DISPOSAL_KEEP;
        if (!composed && load->frameCounter != frameIndex) {
            PassOverImage(load);
            continue;
        }
        if (composed) {
            if (!load->decided && !load->learning && load->frameCounter != frameIndex)
                LearnTables(load, introducerAt, frameIndex);
            NoteComposedTable(load, image.hasTable ? reader->localPalette : reader->globalPalette,
                              1u << ImageTableBits(&image, load->globalSizeField));
        }
        if (load->learning) {
            if (load->frameCounter == frameIndex) return composed ? &load->canvas : &load->image;
            PassOverImage(load);
            continue;
        }
        DibBlock* drawn =
            DrawImage(load, &image, tableBytes, composed, frameIndex, progressContext);
        if (!drawn) return nullptr;
        // An image that stands alone is only drawn when it is the one asked for.
        if (load->frameCounter == frameIndex) return drawn;
        load->frameCounter++;
    }
}

// Sets the walk back to the first block behind the global table, as the load first meets it.
static void StartWalk(FrameLoad* load) {
    load->reader.cursor = load->walkStart;
    load->control.disposal = 0;
    load->control.transparentIndex = -1;
    load->frameCounter = 0;
    load->colourBits = load->startColourBits;
    load->haveFirstTable = 0;
    load->tablesDiffer = 0;
}

// The listed colours as the nearest-colour search reads them, four at a time: red and green in
// pairs of 16-bit lanes, blue beside a zero. Entries past the listed ones lie far from any colour.
struct ListedLanes {
    int16_t redGreen[2 * LISTED_COLOURS];
    int16_t blueZero[2 * LISTED_COLOURS];
    uint32_t count;  // listed colours, rounded up to a multiple of 4
};

#define FAR_COMPONENT 2000  // (2000 - 0)^2 * 3 stays well inside a 32-bit lane

static void PrepareLanes(const uint32_t* listed, uint32_t count, ListedLanes* lanes) {
    for (uint32_t i = 0; i < LISTED_COLOURS; i++) {
        int16_t red = FAR_COMPONENT, green = FAR_COMPONENT, blue = FAR_COMPONENT;
        if (i < count) {
            red = (int16_t)(listed[i] >> 16);
            green = (int16_t)(listed[i] >> 8 & 0xFF);
            blue = (int16_t)(listed[i] & 0xFF);
        }
        lanes->redGreen[2 * i] = red;
        lanes->redGreen[2 * i + 1] = green;
        lanes->blueZero[2 * i] = blue;
        lanes->blueZero[2 * i + 1] = 0;
    }
    lanes->count = (count + 3) / 4 * 4;
}

// The listed colour nearest to colour: least squared RGB distance, the lowest index on a tie.
// Each lane keeps the first of its own nearest ones, so the lowest of the lanes' ties wins.
static uint32_t NearestListed(const ListedLanes* lanes, uint32_t colour) {
    const __m128i queryRedGreen =
        _mm_set1_epi32((int)((colour >> 8 & 0xFF) << 16 | (colour >> 16)));
    const __m128i queryBlue = _mm_set1_epi32((int)(colour & 0xFF));
    __m128i bestDistance = _mm_set1_epi32(INT32_MAX);
    __m128i bestIndex = _mm_setzero_si128();
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i four = _mm_set1_epi32(4);
    for (uint32_t i = 0; i < lanes->count; i += 4) {
        __m128i redGreen =
            _mm_sub_epi16(LoadBytes16((const uint8_t*)(lanes->redGreen + 2 * i)), queryRedGreen);
        __m128i blue =
            _mm_sub_epi16(LoadBytes16((const uint8_t*)(lanes->blueZero + 2 * i)), queryBlue);
        __m128i distance =
            _mm_add_epi32(_mm_madd_epi16(redGreen, redGreen), _mm_madd_epi16(blue, blue));
        __m128i nearer = _mm_cmplt_epi32(distance, bestDistance);
        bestDistance =
            _mm_or_si128(_mm_and_si128(nearer, distance), _mm_andnot_si128(nearer, bestDistance));
        bestIndex = _mm_or_si128(_mm_and_si128(nearer, index), _mm_andnot_si128(nearer, bestIndex));
        index = _mm_add_epi32(index, four);
    }
    int32_t distances[4], indices[4];
    _mm_storeu_si128((__m128i*)(void*)distances, bestDistance);
    _mm_storeu_si128((__m128i*)(void*)indices, bestIndex);
    int best = 0;
    for (int lane = 1; lane < 4; lane++) {
        if (distances[lane] < distances[best] ||
            (distances[lane] == distances[best] && indices[lane] < indices[best])) {
            best = lane;
        }
    }
    return (uint32_t)indices[best];
}

// Packs the colour canvas into the canvas DIB. Its table lists the colours the pixels show, in
// the order the tables first give them (the first composed image's table, then each later one);
// past 256 a colour shows as the nearest listed one. The depth is the smallest of 1, 4 and 8, at
// least the canvas's own, that holds the listed colours.
static DibBlock* PackColourCanvas(FrameLoad* load) {
    ReaderContext* reader = &load->reader;
    ColourCanvas* colours = &load->colours;
    void* contents = nullptr;
    SIZE_T matchBytes = COLOUR_SET_BYTES + MATCH_SLOTS * (sizeof(uint32_t) + 1);
    if (!AllocLockedBlock(reader, matchBytes, &colours->matchHandle, &contents)) return nullptr;
    uint32_t* matchKeys = (uint32_t*)contents;
    uint8_t* matchIndex = (uint8_t*)(matchKeys + MATCH_SLOTS);
    uint8_t* shown = matchIndex + MATCH_SLOTS;
    const uint32_t width = load->screenWidth;
    const uint64_t count = (uint64_t)width * load->screenHeight;
    for (uint64_t i = 0; i < count; i++) {
        uint32_t c = colours->pixels[i];
        shown[c >> 3] |= (uint8_t)(1u << (c & 7));
    }
    uint32_t listed[LISTED_COLOURS];
    uint32_t listedCount = 0;
    for (uint32_t t = 0; t < colours->tableCount && listedCount < LISTED_COLOURS; t++) {
        const TableRef& ref = colours->tables[t];
        for (uint32_t i = 0; i < ref.entries && listedCount < LISTED_COLOURS; i++) {
            const uint8_t* rgb = ref.rgb ? ref.rgb + 3 * i : nullptr;
            uint32_t c = rgb ? (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2] : 0;
            uint8_t bit = (uint8_t)(1u << (c & 7));
            if (!(shown[c >> 3] & bit)) continue;
            shown[c >> 3] &= (uint8_t)~bit;
            listed[listedCount++] = c;
        }
    }
    // Black shown by an index past its image's table, where no table lists it.
    if ((shown[0] & 1) && listedCount < LISTED_COLOURS) listed[listedCount++] = 0;
    // A screen without pixels shows nothing; its table still holds the colour a canvas starts in.
    if (listedCount == 0) listed[listedCount++] = ColourOf(load->firstTable[0]);

    int depth = listedCount <= 2 ? 1 : listedCount <= 16 ? 4 : 8;
    if (depth < colours->depth) depth = colours->depth;
    ListedLanes lanes;
    PrepareLanes(listed, listedCount, &lanes);
    RGBQUAD table[LISTED_COLOURS];
    for (uint32_t i = 0; i < listedCount; i++) {
        table[i].rgbRed = (BYTE)(listed[i] >> 16);
        table[i].rgbGreen = (BYTE)(listed[i] >> 8);
        table[i].rgbBlue = (BYTE)listed[i];
        table[i].rgbReserved = 0;
    }
    DibBlock* canvas = &load->canvas;
    if (!BuildDib(reader, canvas, width, load->screenHeight, depth, table, listedCount))
        return nullptr;
    for (uint32_t y = 0; y < load->screenHeight; y++) {
        const uint32_t* from = colours->pixels + (uint64_t)y * width;
        uint8_t* line = canvas->bits + (int64_t)y * canvas->stride;
        for (uint32_t x = 0; x < width; x++) {
            uint32_t c = from[x];
            uint32_t slot = (c * 2654435761u) >> 16;
            if (matchKeys[slot] != (c | 1u << 24)) {
                matchKeys[slot] = c | 1u << 24;
                matchIndex[slot] = (uint8_t)NearestListed(&lanes, c);
            }
            uint32_t index = matchIndex[slot];
            if (depth == 8) {
                line[x] = (uint8_t)index;
            } else if (depth == 4) {
                line[x >> 1] |= (uint8_t)(index << ((x & 1) ? 0 : 4));
            } else {
                line[x >> 3] |= (uint8_t)(index << (7 - (x & 7)));
            }
        }
    }
    ReleaseColourCanvas(colours);
    return canvas;
}

// The walk to the requested frame, once more when the drawing met other tables than the learning
// walk (the decoder can stop inside a chain that the learning walk skipped whole), and the colour
// canvas packed into the canvas DIB.
static DibBlock* LoadFrame(FrameLoad* load, int32_t frameIndex, uint64_t progressContext) {
    StartWalk(load);
    DibBlock* result = WalkToFrame(load, frameIndex, progressContext);
    if (result == &load->canvas && load->tablesDiffer != load->drawColours) {
        ReleaseDib(&load->canvas);
        ReleaseColourCanvas(&load->colours);
        load->drawColours = load->tablesDiffer;
        StartWalk(load);
        result = WalkToFrame(load, frameIndex, progressContext);
    }
    if (result == &load->canvas && load->colours.pixels) result = PackColourCanvas(load);
    return result;
}

HGLOBAL LoadGifFrame(const WCHAR* path, HGLOBAL memHandle, int32_t frameIndex,
                     uint64_t progressContext, int* failure) {
    FrameLoad load;
    memset(&load, 0, sizeof load);
    if (failure) *failure = READER_FAILURE_NONE;
    // The fault guard: whatever is thrown from inside the load (a host callback, say) ends it
    // with null after everything it took has been released.
    try {
        if (!LoadSourceBuffer(path, memHandle, &load.reader)) {
            if (failure) *failure = load.reader.failure;
            return nullptr;
        }
        DibBlock* result = nullptr;
        if (AllocWorkBuffers(&load.reader) && ReadStreamHeader(&load)) {
            result = LoadFrame(&load, frameIndex, progressContext);
        }
        HGLOBAL handle = nullptr;
        if (result) {
            // The result leaves the load unlocked; the rest is released.
            handle = result->handle;
            GlobalUnlock(handle);
            result->handle = nullptr;
            result->header = nullptr;
        }
        if (failure && !handle) *failure = load.reader.failure;
        ReleaseLoad(&load);
        return handle;
    } catch (...) {
        ReleaseLoad(&load);
        if (failure) *failure = READER_NO_RESOURCES;
        return nullptr;
    }
}
