#include "base/thread.hpp"

#include "base/win32.hpp"

#include <windows.h>

#include <string>

namespace karvo {

// SetThreadDescription exists from Windows 10 1607 on; it is looked up at run time so that older
// systems still start (the name is then simply not set).
void set_thread_name(const char* name)
{
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC fn = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        // void (*)() is the generic function pointer that -Wcast-function-type lets through.
        return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(fn));
    }();
    if (!set_description) return;
    set_description(GetCurrentThread(), win32::wide(name).c_str());
}

}  // namespace karvo
