// The replay main of every fuzz target, for builds without libFuzzer: runs the target over each
// file named on the command line and each file of each folder named there, in name order. A fault
// stops the program in the target, as it would stop the fuzzer; no input at all is an error too,
// so that a mistyped folder does not pass as an empty one.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; i++) {
        std::error_code error;
        std::filesystem::path named(argv[i]);
        if (!std::filesystem::is_directory(named, error)) {
            inputs.push_back(named);
            continue;
        }
        std::vector<std::filesystem::path> inFolder;
        for (const auto& entry : std::filesystem::directory_iterator(named, error)) {
            if (entry.is_regular_file()) inFolder.push_back(entry.path());
        }
        std::sort(inFolder.begin(), inFolder.end());
        inputs.insert(inputs.end(), inFolder.begin(), inFolder.end());
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...: no input found\n",
                argc > 0 ? argv[0] : "replay");
        return 2;
    }
    for (const std::filesystem::path& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", input.string().c_str());
            return 1;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        printf("%s (%lu bytes)\n", input.filename().string().c_str(), (unsigned long)bytes.size());
        fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("%lu inputs replayed\n", (unsigned long)inputs.size());
    return 0;
}
