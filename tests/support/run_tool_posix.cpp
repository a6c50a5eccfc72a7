// RunTool on POSIX systems: the command-line host through the shell, its output into files.
// The Windows build uses run_tool_windows.cpp instead.
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "test_support.h"

ToolRun RunTool(const std::vector<std::string>& arguments) {
    ToolRun run;
    static std::atomic<unsigned> serial{0};
    std::filesystem::path base = std::filesystem::temp_directory_path() /
        ("gifplug-run-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "-" + std::to_string(serial++));
    std::string outPath = base.generic_string() + ".out", errPath = base.generic_string() + ".err";
    std::string command = std::string("\"") + GIFPLUG_TOOL + "\"";
    for (const std::string& argument : arguments) {
        std::string quoted = "'";
        for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    command += " >'" + outPath + "' 2>'" + errPath + "' </dev/null";
    int raw = system(command.c_str());
    run.exitCode = raw == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    Bytes out = ReadFileBytes(outPath), err = ReadFileBytes(errPath);
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    std::error_code error;
    std::filesystem::remove(outPath, error);
    std::filesystem::remove(errPath, error);
    return run;
}
