// RunTool on Windows: the command-line host started directly (no shell), its output into files.
// The program's text output comes back with LF line ends, as on POSIX systems, so that tests
// compare the same text on both.
#include <filesystem>
#include <system_error>

#include "test_support.h"
#include "utf16.h"

namespace {

// One argument as the C runtime's command-line parser reads it back: in quotes, with each
// quote escaped and the backslashes before a quote (or before the closing one) doubled.
std::wstring QuoteArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

std::wstring WindowsPath(const std::string& path) {
    std::wstring wide = Utf8ToUtf16(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    return wide;
}

HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string WithoutCarriageReturns(const Bytes& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text.push_back((char)bytes[i]);
    }
    return text;
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& arguments) {
    ToolRun run;
    std::string base = UnusedTempPath("gifplug-run");
    std::string outPath = base + ".out", errPath = base + ".err";

    std::wstring tool = WindowsPath(GIFPLUG_TOOL);
    std::wstring commandLine = QuoteArgument(tool);
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteArgument(Utf8ToUtf16(argument));

    HANDLE in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = OpenInheritable(WindowsPath(outPath), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = OpenInheritable(WindowsPath(errPath), GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        CreateProcessW(tool.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD exitCode = 0;
        if (GetExitCodeProcess(process.hProcess, &exitCode)) run.exitCode = (int)exitCode;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (HANDLE handle : {in, out, err}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }

    run.out = WithoutCarriageReturns(ReadFileBytes(outPath));
    run.err = WithoutCarriageReturns(ReadFileBytes(errPath));
    std::error_code error;
    std::filesystem::remove(outPath, error);
    std::filesystem::remove(errPath, error);
    return run;
}
