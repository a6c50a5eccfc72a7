/* A small host of the GIF plug-in, in C: it loads the plug-in by name at run time, as a host
 * loads its format plug-ins, and walks through each entry point once on a GIF the user names.
 * It links the kit's stand-in host library, whose controls play the user (the progress hook,
 * the last status). Usage: gifhost FILE.gif [PLUGIN]; writes frame0.bmp, copy.gif and
 * animation.gif into the current folder. */
#include <stdio.h>
#include <string.h>

#include <gifplugin/gifplugin.h>
#include <gifplugin/host_controls.h>

/* The one part that differs between the platforms: finding the plug-in and its entry points. */
#ifdef _WIN32
#define DEFAULT_PLUGIN "gifplugin.dll"
typedef HMODULE PluginModule;
typedef FARPROC FoundName;
static PluginModule OpenPlugin(const char* name) { return LoadLibraryA(name); }
static FoundName FindName(PluginModule module, const char* name) {
    return GetProcAddress(module, name);
}
static void ClosePlugin(PluginModule module) { FreeLibrary(module); }
#else
#include <dlfcn.h>
#define DEFAULT_PLUGIN "libgifplugin.so"
typedef void* PluginModule;
typedef void* FoundName;
static PluginModule OpenPlugin(const char* name) { return dlopen(name, RTLD_NOW); }
static FoundName FindName(PluginModule module, const char* name) { return dlsym(module, name); }
static void ClosePlugin(PluginModule module) { dlclose(module); }
#endif

typedef struct Plugin {
    PluginModule module;
    GifFileInfoProc info;
    GifFileLoadProc load;
    GifFileSaveProc save;
} Plugin;

#define MAX_PATH_UNITS 1024

/* The plug-in takes UTF-16 paths. Widening each byte is right for ASCII names only; a host
 * converts its own strings (MultiByteToWideChar on Windows, a UTF-8 decoder elsewhere). */
static const WCHAR* Widen(const char* text, WCHAR* out) {
    size_t i = 0;
    for (; text[i] && i < MAX_PATH_UNITS - 1; i++) out[i] = (WCHAR)(unsigned char)text[i];
    out[i] = 0;
    return out;
}

static unsigned ReadLittle(const unsigned char* bytes, int width) {
    unsigned value = 0;
    for (int i = width - 1; i >= 0; i--) value = (value << 8) | bytes[i];
    return value;
}

static void PutLittle32(unsigned char* bytes, unsigned value) {
    for (int i = 0; i < 4; i++) bytes[i] = (unsigned char)(value >> (8 * i));
}

/* GetProcAddress answers a generic function pointer and dlsym an object pointer; copying the
 * address into the entry point's own pointer type is within C99 either way. */
static int FindEntryPoint(PluginModule module, const char* name, void* entryPoint) {
    FoundName found = FindName(module, name);
    memcpy(entryPoint, &found, sizeof found);
    return found != NULL;
}

static int FindEntryPoints(const char* name, Plugin* plugin) {
    plugin->module = OpenPlugin(name);
    return plugin->module && FindEntryPoint(plugin->module, "_QVGifFileInfo", &plugin->info) &&
           FindEntryPoint(plugin->module, "_QVGifFileLoad", &plugin->load) &&
           FindEntryPoint(plugin->module, "_QVGifFileSave", &plugin->save);
}

/* The information record: the plug-in fills the fields it lists and never touches the rest.
 * Answers the number of images, 0 when the call failed. */
static unsigned ShowInfo(const Plugin* plugin, const char* name) {
    WCHAR path[MAX_PATH_UNITS];
    unsigned char record[GIF_INFO_RECORD_SIZE];
    memset(record, 0, sizeof record);
    int32_t result = plugin->info(Widen(name, path), NULL, 0, record);
    printf("info %s: result %d, status %d, %u images, first %ux%u at depth %u, comment \"%s\"\n",
           name, (int)result, GetLastHostStatus(), ReadLittle(record + GIF_INFO_IMAGE_COUNT, 2),
           ReadLittle(record + GIF_INFO_WIDTH, 4), ReadLittle(record + GIF_INFO_HEIGHT, 4),
           ReadLittle(record + GIF_INFO_COLOR_DEPTH, 2),
           (const char*)record + GIF_INFO_COMMENT_TEXT);
    int ok = result != 0 && GetLastHostStatus() == GIF_STATUS_SUCCESS;
    return ok ? ReadLittle(record + GIF_INFO_IMAGE_COUNT, 2) : 0;
}

/* A BMP file is a 14-byte file header before the packed DIB the plug-in returns. */
static int WriteBmp(HGLOBAL dib, const char* name) {
    size_t size = GlobalSize(dib);
    const unsigned char* bytes = (const unsigned char*)GlobalLock(dib);
    if (!bytes) return 0;
    const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)bytes;
    unsigned colours = header->biClrUsed ? header->biClrUsed : 1u << header->biBitCount;
    unsigned char fileHeader[14] = {'B', 'M'};
    PutLittle32(fileHeader + 2, (unsigned)(sizeof fileHeader + size));
    PutLittle32(fileHeader + 10, (unsigned)(sizeof fileHeader + header->biSize + 4 * colours));
    FILE* out = fopen(name, "wb");
    int ok = out && fwrite(fileHeader, sizeof fileHeader, 1, out) == 1 &&
             fwrite(bytes, size, 1, out) == 1;
    if (out && fclose(out) != 0) ok = 0;
    printf("frame 0: %ldx%ld at %u bits, %lu-byte DIB, written to %s\n", (long)header->biWidth,
           (long)header->biHeight, (unsigned)header->biBitCount, (unsigned long)size, name);
    GlobalUnlock(dib);
    return ok;
}

/* The user of the stand-in host: counts the reports and, while cancelAtHalf is set, cancels
 * half-way through an image. */
static int cancelAtHalf;
static int reports;

static int ShowProgress(int done, int total, uint64_t progressContext) {
    (void)progressContext;
    reports++;
    return !(cancelAtHalf && 2 * done >= total);
}

/* A plain save to memory, whose block's GlobalSize is the stream's length, then one to a file
 * and an appending save that makes that file a two-frame animation. */
static int SaveAndAppend(const Plugin* plugin, HGLOBAL dib) {
    WCHAR path[MAX_PATH_UNITS];
    HGLOBAL memory = NULL;
    reports = 0;
    if (!plugin->save(NULL, dib, &memory, 0, 0, 0, 0, 0, 0, 0, NULL, 1, 0, 0, 0)) return 0;
    printf("saved to memory: %lu bytes, status %d, %d progress reports\n",
           (unsigned long)GlobalSize(memory), GetLastHostStatus(), reports);
    QVFreeMemory(memory);

    Widen("copy.gif", path);
    if (!plugin->save(path, dib, NULL, 0, 0, 0, 0, 0, 0, 0, "made by gifhost", 1, 0, 0, 0)) {
        return 0;
    }
    printf("saved copy.gif, status %d\n", GetLastHostStatus());
    /* Appending rewrites the whole stream: the frame is written twice, 50/100 s apart. Appending
     * to a missing file makes a single image. */
    remove("animation.gif");
    int appended = 1;
    for (int frame = 0; frame < 2 && appended; frame++) {
        const char* comment = frame ? "two frames" : NULL;
        appended = plugin->save(Widen("animation.gif", path), dib, NULL, 1, 0, 0, 0, 0, 1, 50,
                                comment, 1, 0, 0, 0);
    }
    printf("appended to animation.gif: %d, status %d\n", appended, GetLastHostStatus());
    return appended;
}

/* A cancelled load returns null with status 1; a stream that is not a GIF, null with 6. */
static int CancelAndRefuse(const Plugin* plugin, const char* name) {
    WCHAR path[MAX_PATH_UNITS];
    cancelAtHalf = 1;
    reports = 0;
    HGLOBAL dib = plugin->load(Widen(name, path), NULL, 0, 1, 0, 0, 0);
    cancelAtHalf = 0;
    int cancelled = !dib && GetLastHostStatus() == GIF_STATUS_CANCELLED;
    printf("load cancelled after %d progress reports: %s, status %d\n", reports,
           cancelled ? "yes" : "no", GetLastHostStatus());
    if (dib) GlobalFree(dib);

    static const char NOT_A_GIF[] = "BM this is no GIF";
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof NOT_A_GIF);
    void* bytes = block ? GlobalLock(block) : NULL;
    if (!bytes) return 0;
    memcpy(bytes, NOT_A_GIF, sizeof NOT_A_GIF);
    GlobalUnlock(block);
    dib = plugin->load(NULL, block, 0, 1, 0, 0, 0);
    int refused = !dib && GetLastHostStatus() == GIF_STATUS_FAILURE;
    printf("bad input refused: %s, status %d\n", refused ? "yes" : "no", GetLastHostStatus());
    if (dib) GlobalFree(dib);
    GlobalFree(block);
    return cancelled && refused;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: gifhost FILE.gif [PLUGIN]\n");
        return 2;
    }
    const char* pluginName = argc == 3 ? argv[2] : DEFAULT_PLUGIN;
    Plugin plugin;
    if (!FindEntryPoints(pluginName, &plugin)) {
        fprintf(stderr, "gifhost: cannot load %s and its three entry points\n", pluginName);
        return 1;
    }
    SetHostProgressHook(ShowProgress);

    WCHAR path[MAX_PATH_UNITS];
    int ok = ShowInfo(&plugin, argv[1]) > 0;
    /* Progress context 1: the host shows progress itself, so no dialog is opened. */
    HGLOBAL dib = ok ? plugin.load(Widen(argv[1], path), NULL, 0, 1, 0, 0, 0) : NULL;
    if (!dib) {
        fprintf(stderr, "gifhost: frame 0 did not load, status %d\n", GetLastHostStatus());
        ok = 0;
    }
    ok = ok && WriteBmp(dib, "frame0.bmp") && SaveAndAppend(&plugin, dib);
    ok = ok && ShowInfo(&plugin, "animation.gif") == 2 && CancelAndRefuse(&plugin, argv[1]);
    if (dib) GlobalFree(dib);
    SetHostProgressHook(NULL);
    ClosePlugin(plugin.module);
    printf("gifhost: %s\n", ok ? "all steps as expected" : "a step failed");
    return ok ? 0 : 1;
}
