// Loads of frames through the entry point, checked against the model of frame_model.h: the
// DIB's header, table and indices, and on a canvas of the images' own colours each pixel's colour.
#pragma once
#include <stdint.h>

#include "frame_model.h"
#include "test_support.h"

// Any non-null context of the caller's own: the load opens no progress dialog.
const uint64_t OWN_PROGRESS_CONTEXT = 1;

struct LoadedFrame {
    bool loaded = false;
    int status = -1;  // the host's last status after the call
    Bytes bytes;      // the whole DIB block
    DibPixels pixels;
};

// Frame frame of the stream that path or, without one, the memory block stream holds.
LoadedFrame LoadFrame(const WCHAR* path, HGLOBAL stream, int frame);
// The DIB holds want, byte for byte in its header and exactly its table and indices.
void ExpectFrame(const LoadedFrame& got, const ExpectedFrame& want);
// Every frame of gif, the reading of stream, loads as the model replays it, and the frame past
// the last loads null; from the file at widePath too when it is given.
void ExpectEveryFrame(const DecodedGif& gif, const Bytes& stream, const WCHAR* widePath);
