// The Windows clipboard. The shared watcher polls it every 350 ms (no listener window and no sequence
// number: the text itself is compared); text travels as CF_UNICODETEXT, converted to and from UTF-8.
#include "base/win32.hpp"
#include "clip/clipboard.hpp"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace karvo::clip {

namespace {

// Another program may hold the clipboard open for a moment; opening is tried this often.
constexpr int open_attempts = 5;
constexpr std::chrono::milliseconds open_retry_delay{10};

// Formats with which password managers and the like mark content that must not be monitored.
constexpr const wchar_t* exclusion_formats[] = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"Clipboard Viewer Ignore",
};

// The clipboard, held open for one read or write. No window owns it: the text is always put on it
// directly, so no owner ever has to answer a request to render a format.
class HeldClipboard {
public:
    static Result<HeldClipboard> open()
    {
        for (int attempt = 1;; ++attempt) {
            if (::OpenClipboard(nullptr)) return HeldClipboard();
            if (attempt == open_attempts) return win32::last_error("OpenClipboard");
            std::this_thread::sleep_for(open_retry_delay);
        }
    }
    HeldClipboard(HeldClipboard&& o) noexcept : open_(std::exchange(o.open_, false)) {}
    HeldClipboard& operator=(HeldClipboard&&) = delete;
    ~HeldClipboard()
    {
        if (open_) CloseClipboard();
    }

private:
    HeldClipboard() = default;
    bool open_ = true;
};

class WindowsClipboard final : public Desktop {
public:
    Read read() override
    {
        auto board = HeldClipboard::open();
        if (!board) return {};
        // Registering an already registered name is cheap and yields the same format, so it is done
        // on every poll.
        for (const wchar_t* name : exclusion_formats) {
            UINT format = RegisterClipboardFormatW(name);
            if (format && IsClipboardFormatAvailable(format)) return {ReadKind::excluded, {}};
        }
        HANDLE data = GetClipboardData(CF_UNICODETEXT);
        if (!data) return {};
        const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
        if (!units) return {};
        // The text ends at its first NUL, or at the end of the memory block if a careless owner left
        // the NUL out.
        std::wstring_view all(units, GlobalSize(data) / sizeof(wchar_t));
        std::string text = win32::narrow(all.substr(0, all.find(L'\0')));
        GlobalUnlock(data);
        return {ReadKind::text, std::move(text)};
    }

    Result<void> write(const std::string& text) override
    {
        std::wstring units = win32::wide(text);
        // Every reader of CF_UNICODETEXT stops at the first NUL, so such a text would arrive cut short.
        if (units.find(L'\0') != std::wstring::npos)
            return Error::msg("the text contains a NUL character, which the Windows clipboard cannot hold");
        // The memory is filled before the clipboard is opened, so other programs wait as briefly as
        // possible and a failed allocation leaves the clipboard as it was.
        const SIZE_T bytes = (units.size() + 1) * sizeof(wchar_t);
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (!memory) return win32::last_error("GlobalAlloc");
        auto* dest = static_cast<wchar_t*>(GlobalLock(memory));
        if (!dest) {
            Error e = win32::last_error("GlobalLock");
            GlobalFree(memory);
            return e;
        }
        std::memcpy(dest, units.c_str(), bytes);
        GlobalUnlock(memory);
        auto result = put(memory);
        // On success the clipboard owns the memory; on failure it is still ours.
        if (!result) GlobalFree(memory);
        return result;
    }

private:
    static Result<void> put(HGLOBAL memory)
    {
        KARVO_TRY_ASSIGN(auto board, HeldClipboard::open());
        if (!EmptyClipboard()) return win32::last_error("EmptyClipboard");
        if (!SetClipboardData(CF_UNICODETEXT, memory)) return win32::last_error("SetClipboardData");
        return {};
    }
};

}  // namespace

Result<Pair> system()
{
    // Nothing can fail on the watcher thread before its first poll: the ready signal is always success.
    return start_desktop([]() -> Result<std::unique_ptr<Desktop>> {
        return std::unique_ptr<Desktop>(std::make_unique<WindowsClipboard>());
    });
}

}  // namespace karvo::clip
