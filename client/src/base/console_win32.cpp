#include "base/console.hpp"

#include "base/win32.hpp"

#include <shellapi.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace karvo::console {

namespace {

// Runs on a thread of its own. For a close, sign-out or shutdown the process ends when this
// returns, so it waits for the program to finish stopping (the system allows about 5 s).
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        return FALSE;  // the C runtime turns it into SIGINT
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        std::raise(SIGTERM);
        Sleep(INFINITE);  // ended by the process's own exit
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void prepare()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCtrlHandler(&on_console_event, TRUE);
}

std::vector<std::string> arguments(int, char**)
{
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!wide) return out;
    for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

}  // namespace karvo::console
