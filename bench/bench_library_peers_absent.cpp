// The stand-in for bench_library_peers.cpp in builds without giflib, stb_image and cgif (the
// Windows build): no such peers, and nothing for them to check.
#include "bench_peers.h"

std::vector<PeerKind> LibraryPeers() { return {}; }

int CheckLibraryDecoders(const BenchInput*, std::string*) { return 1; }

int CheckLibraryEncoders(const BenchFrame*, std::string*) { return 1; }
