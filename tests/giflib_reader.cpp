// giflib's reading of a stream, the independent decoder the tests check the plug-in against.
// Compiled only where the build has giflib; giflib_absent.cpp stands in elsewhere.
#include <gif_lib.h>
#include <string.h>

#include "writer_support.h"

namespace {
// Reads a GIF held in memory with giflib and copies the result into the tests' own DecodedGif.
// ReadWithGiflib hands giflib a cursor over the bytes, which ReadFromBytes advances as giflib asks
// for data, then walks the saved images once the whole stream has been decoded. The cursor lives
// on the caller's stack and the images belong to giflib, so everything needed is copied out before
// the file is closed.
struct GiflibSource {
    const Bytes* bytes;
    size_t at;
};

// Returns fewer bytes than asked at the end of the stream, which giflib takes as a read error. The
// position never passes the size, so the subtraction cannot wrap.
int ReadFromBytes(GifFileType* gif, GifByteType* buffer, int count) {
    GiflibSource* source = (GiflibSource*)gif->UserData;
    size_t left = source->bytes->size() - source->at;
    size_t n = (size_t)count < left ? (size_t)count : left;
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (n) memcpy(buffer, source->bytes->data() + source->at, n);
    source->at += n;
    return (int)n;
}

std::string ErrorText(int error) {
    // giflib returns null for a code it does not know; the number alone is then reported.
    const char* text = GifErrorString(error);
    return "giflib error " + std::to_string(error) + (text ? std::string(": ") + text : "");
}

// Packs each entry as 0xRRGGBB, so 0x12, 0x34, 0x56 becomes 0x123456. A null map gives an empty
// table, which the frame model takes as no table at all.
std::vector<uint32_t> Palette(const ColorMapObject* map) {
    std::vector<uint32_t> palette;
    if (!map) return palette;
    for (int i = 0; i < map->ColorCount; i++) {
        const GifColorType& c = map->Colors[i];
        palette.push_back((uint32_t)c.Red << 16 | (uint32_t)c.Green << 8 | c.Blue);
    }
    return palette;
}

// giflib keeps an extension's first sub-block under its label and each further one as a
// continuation block after it.
std::vector<std::string> Comments(const ExtensionBlock* blocks, int count) {
    std::vector<std::string> comments;
    bool inComment = false;
    for (int i = 0; i < count; i++) {
        const ExtensionBlock& block = blocks[i];
        std::string text;
        if (block.ByteCount > 0) text.assign((const char*)block.Bytes, (size_t)block.ByteCount);
        if (block.Function == COMMENT_EXT_FUNC_CODE)
            comments.push_back(text);
        else if (block.Function == CONTINUE_EXT_FUNC_CODE && inComment)
            comments.back() += text;
        // A continuation leaves the flag alone, so a chain of any length stays with its opener.
        // Blocks comment "ab", continuation "cd", application, continuation "x" give the single
        // comment "abcd".
        if (block.Function != CONTINUE_EXT_FUNC_CODE)
            inComment = block.Function == COMMENT_EXT_FUNC_CODE;
    }
    return comments;
}

// Looks only at the first extension before the first image. The length is tested before the
// compare because the block's bytes carry no terminator.
bool OpensWithLooping(const SavedImage& first) {
    if (first.ExtensionBlockCount == 0) return false;
    const ExtensionBlock& block = first.ExtensionBlocks[0];
    return block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount >= 11 &&
           memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0;
}
}  // namespace

bool HaveGiflib() { return true; }

DecodedGif ReadWithGiflib(const Bytes& stream) {
    DecodedGif result;
    GiflibSource source = {&stream, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&source, ReadFromBytes, &error);
    if (!gif) {
        result.error = ErrorText(error);
        return result;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        // The text is built before the close, which frees gif and may overwrite error with its own
        // code.
        result.error = ErrorText(gif->Error);
        DGifCloseFile(gif, &error);
        return result;
    }
    result.ok = true;
    result.screenWidth = gif->SWidth;
    result.screenHeight = gif->SHeight;
    result.looping = gif->ImageCount > 0 && OpensWithLooping(gif->SavedImages[0]);
    for (int i = 0; i < gif->ImageCount; i++) {
        const SavedImage& saved = gif->SavedImages[i];
        DecodedFrame frame;
        frame.left = saved.ImageDesc.Left;
        frame.top = saved.ImageDesc.Top;
        frame.width = saved.ImageDesc.Width;
        frame.height = saved.ImageDesc.Height;
        frame.interlaced = saved.ImageDesc.Interlace;
        // The image's own table wins over the screen's; with neither, the palette stays empty.
        frame.palette =
            Palette(saved.ImageDesc.ColorMap ? saved.ImageDesc.ColorMap : gif->SColorMap);
        for (int y = 0; y < frame.height; y++) {
            // giflib stores one byte per pixel and has already put interlaced rows in display
            // order, so rows are read straight from top to bottom.
            const GifByteType* row = saved.RasterBits + (size_t)y * frame.width;
            frame.rows.emplace_back(row, row + frame.width);
        }
        GraphicsControlBlock control;
        // Takes the first graphic control before the image. Without one the frame keeps its
        // defaults, and the model relies on disposal to tell the two cases apart.
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
            frame.delay = control.DelayTime;
            frame.disposal = control.DisposalMode;
            frame.transparentIndex = control.TransparentColor;
        }
        frame.comments = Comments(saved.ExtensionBlocks, saved.ExtensionBlockCount);
        for (int e = 0; e < saved.ExtensionBlockCount; e++)
            frame.graphicControls += saved.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE;
        result.frames.push_back(frame);
    }
    // Extensions behind the last image belong to no saved image; giflib keeps them on the file
    // itself.
    result.trailingComments = Comments(gif->ExtensionBlocks, gif->ExtensionBlockCount);
    DGifCloseFile(gif, &error);
    return result;
}
