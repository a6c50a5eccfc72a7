// The installed plug-in's consumer: loads frame 0 of a GIF through _QVGifFileLoad and checks the
// DIB it returns against a BMP of that frame. Usage: consumer FILE.gif EXPECTED.bmp
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gifplugin/gifplugin.h>

static int Fail(const char* why) {
    fprintf(stderr, "consumer: %s\n", why);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: consumer FILE.gif EXPECTED.bmp");
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A BMP file is a 14-byte file header, then the packed DIB.
    const size_t FILE_HEADER_BYTES = 14;
    if (bmp.size() <= FILE_HEADER_BYTES) return Fail("cannot read the expected BMP");

    // The sample's path is ASCII: each byte widens to its UTF-16 unit.
    std::basic_string<WCHAR> path(argv[1], argv[1] + strlen(argv[1]));
    HGLOBAL dib = _QVGifFileLoad(path.c_str(), nullptr, 0, 0, 0, 0, 0);
    if (!dib) return Fail("the plug-in returned no DIB");
    size_t size = GlobalSize(dib);
    const void* bytes = GlobalLock(dib);
    int same = bytes && size == bmp.size() - FILE_HEADER_BYTES &&
               memcmp(bytes, bmp.data() + FILE_HEADER_BYTES, size) == 0;
    if (bytes) GlobalUnlock(dib);
    GlobalFree(dib);
    if (!same) return Fail("the DIB differs from the expected BMP");
    printf("consumer: %zu-byte DIB as expected\n", size);
    return 0;
}
