// The plug-in's three exported entry points: the status protocol towards the host and the
// progress-dialog bracket around the reader's and the writer's work.
#include "gifplugin.h"
#include "host_api.h"
#include "info_scan.h"
#include "frame_loader.h"
#include "stream_writer.h"
#include "append_frame.h"

// The codes the plug-in sets are those its public header promises the host.
static_assert(STATUS_SUCCESS == GIF_STATUS_SUCCESS && STATUS_CANCELLED == GIF_STATUS_CANCELLED &&
                  STATUS_NO_DIALOG == GIF_STATUS_NO_DIALOG &&
                  STATUS_UNSUPPORTED_KIND == GIF_STATUS_UNSUPPORTED_KIND &&
                  STATUS_FAILURE == GIF_STATUS_FAILURE,
              "the status codes");

PLUGIN_EXPORT int32_t _QVGifFileInfo(const WCHAR* path, HGLOBAL memHandle, int32_t imageIndex,
                                     void* info) {
    // The scan sets the status itself: 6 on entry, 0 once its walk completes.
    return ScanGifInfo(path, memHandle, imageIndex, info) > 0 ? 1 : 0;
}

PLUGIN_EXPORT HGLOBAL _QVGifFileLoad(const WCHAR* path, HGLOBAL memHandle, int32_t frameIndex,
                                     uint64_t progressContext, uint64_t dialogParam1,
                                     uint64_t dialogParam2, uint64_t dialogParam3) {
    SetErrorStatus(STATUS_FAILURE);
    if (!progressContext && !PercentDlgOpen(dialogParam1, dialogParam2, dialogParam3)) {
        SetErrorStatus(STATUS_NO_DIALOG);
        return nullptr;
    }
    HGLOBAL dib = LoadGifFrame(path, memHandle, frameIndex, progressContext);
    if (!progressContext) PercentDlgClose();
    if (dib) SetErrorStatus(STATUS_SUCCESS);
    return dib;
}

PLUGIN_EXPORT int32_t _QVGifFileSave(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle,
                                     int32_t interlaced, int32_t transparent, uint16_t red,
                                     uint16_t green, uint16_t blue, int32_t append, uint32_t delay,
                                     const char* comment, uint64_t progressContext,
                                     uint64_t dialogParam1, uint64_t dialogParam2,
                                     uint64_t dialogParam3) {
    SetErrorStatus(STATUS_FAILURE);
    // Refused before the dialog: nothing is opened, nothing is written.
    if (GetImageKind(dib).kind >= 16) {
        SetErrorStatus(STATUS_UNSUPPORTED_KIND);
        return 0;
    }
    if (!progressContext && !PercentDlgOpen(dialogParam1, dialogParam2, dialogParam3)) {
        SetErrorStatus(STATUS_NO_DIALOG);
        return 0;
    }
    // A plain save writes delay 0 whatever the caller asked: only animation frames have delays.
    SaveOptions options = {};
    options.interlaced = interlaced;
    options.transparent = transparent;
    options.red = red;
    options.green = green;
    options.blue = blue;
    options.mode = WRITE_SINGLE;
    options.delay = append ? delay : 0;
    options.comment = comment;
    options.progressContext = progressContext;
    int result = append ? AppendGifFrame(path, dib, outHandle, &options)
                        : WriteGifStream(path, dib, outHandle, &options);
    if (!progressContext) PercentDlgClose();
    if (result) SetErrorStatus(STATUS_SUCCESS);
    return result;
}
