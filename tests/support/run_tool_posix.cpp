// RunTool on POSIX systems: the command-line host through the shell, its output into files.
// The Windows build uses run_tool_windows.cpp instead.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <system_error>

#include "test_support.h"

// Builds one shell command, waits for it in system(), and only then reads the two capture files
// and deletes them. Standard input is /dev/null, so a read there ends at once.
ToolRun RunTool(const std::vector<std::string>& arguments) {
    ToolRun run;
    std::string base = UnusedTempPath("gifplug-run");
    std::string outPath = base + ".out", errPath = base + ".err";
    std::string command = std::string("\"") + GIFPLUG_TOOL + "\"";
    for (const std::string& argument : arguments) {
        std::string quoted = "'";
        // A quote in the argument closes the string, adds an escaped quote and opens it again: a'b
        // becomes 'a'\''b'.
        for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    command += " >'" + outPath + "' 2>'" + errPath + "' </dev/null";
    int raw = system(command.c_str());
    // Death by a signal gives 128 plus its number, so SIGSEGV (11) gives 139.
    run.exitCode = raw == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    Bytes out = ReadFileBytes(outPath), err = ReadFileBytes(errPath);
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    std::error_code error;
    std::filesystem::remove(outPath, error);
    std::filesystem::remove(errPath, error);
    return run;
}
