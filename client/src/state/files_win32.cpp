// Files and names on Windows: a DACL that lets only the current user in, FlushFileBuffers and
// MoveFileExW for the atomic replace, LockFileEx, the roaming application-data folder.
#include "state/files.hpp"
#include "state/state.hpp"

#include "base/win32.hpp"

#include <sddl.h>
#include <shlobj.h>
#include <windows.h>

#include <memory>

namespace karvo::state {

namespace {

struct HandleCloser {
    // unique_ptr already skips null handles; this also skips INVALID_HANDLE_VALUE, which
    // CreateFileW returns on failure.
    void operator()(HANDLE h) const
    {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// "Only the user who runs karvo": a protected DACL with one entry, full access for the user's SID.
Result<std::unique_ptr<void, LocalFreer>> owner_only_descriptor()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return win32::last_error("OpenProcessToken");
    Handle token_owner(token);
    DWORD size = 0;
    // This first call only reports the buffer size; its failure is expected.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buf(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size))
        return win32::last_error("GetTokenInformation");
    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid_text))
        return win32::last_error("ConvertSidToStringSidW");
    std::unique_ptr<void, LocalFreer> sid_owner(sid_text);
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return win32::last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    // The caller frees the descriptor with LocalFree through the returned owner.
    return std::unique_ptr<void, LocalFreer>(sd);
}

}  // namespace

namespace files {

Result<std::optional<std::string>> read_whole(const fs::path& path)
{
    // The share flags let other openers read, write or delete the file while it is read.
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        auto code = GetLastError();
        // A missing file or folder gives nullopt rather than an error.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
        return Error::msg(win32::message(code));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return win32::last_error("ReadFile");
        // A synchronous read of 0 bytes means end of file.
        if (n == 0) break;
        out.append(buf, n);
    }
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> system_hostname()
{
    wchar_t buf[256];
    DWORD size = sizeof buf / sizeof buf[0];
    // On success size is the name's length without its terminator; a name longer than the buffer
    // fails and gives nullopt.
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return std::nullopt;
    return win32::narrow(std::wstring_view(buf, size));
}

}  // namespace files

std::optional<fs::path> config_dir()
{
    PWSTR found = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &found))) {
        // The returned pointer is freed on both paths.
        CoTaskMemFree(found);
        return std::nullopt;
    }
    fs::path p(found);
    CoTaskMemFree(found);
    return p;
}

Result<void> write_private(const fs::path& path, std::string_view bytes, const std::function<void()>& before_rename)
{
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    // sd must outlive CreateFileW, so it is kept in scope for the whole function.
    KARVO_TRY_ASSIGN(auto sd, owner_only_descriptor());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    // A new file, so it gets the descriptor: an older one may have had wider rights.
    DeleteFileW(tmp.c_str());
    // CREATE_NEW fails if the deletion above did not remove an older temporary; share mode 0 keeps
    // other openers out while writing.
    Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return win32::last_error("CreateFileW");
    auto fail = [&](std::string_view call) -> Result<void> {
        auto e = win32::last_error(call);
        h.reset();
        DeleteFileW(tmp.c_str());
        return e;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        // Writes at most 1 MiB (1 << 20 bytes) per call so the count fits a DWORD; 3 MiB takes
        // three calls.
        auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(h.get(), bytes.data() + done, chunk, &n, nullptr)) return fail("WriteFile");
        done += n;
    }
    if (!FlushFileBuffers(h.get())) return fail("FlushFileBuffers");
    // The handle is closed before the move, so this process no longer holds the file open.
    h.reset();
    if (before_rename) before_rename();
    // REPLACE_EXISTING swaps the file in place; WRITE_THROUGH returns only once the move has
    // reached the disk.
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        auto e = win32::last_error("MoveFileExW");
        DeleteFileW(tmp.c_str());
        return e;
    }
    return {};
}

FileLock::~FileLock()
{
    // Closing the handle releases the lock.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path)
{
    // OPEN_ALWAYS creates the lock file when it is missing.
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win32::last_error("CreateFileW").context("opening " + path.string());
    // The lock owns the handle from here, so its destructor closes it on the early returns below.
    FileLock lock(reinterpret_cast<FileLock::Native>(h));
    OVERLAPPED at{};
    // Locks one byte at offset 0, failing at once instead of waiting.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        auto code = GetLastError();
        // Both codes are taken to mean that another holder has the lock, giving nullopt.
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>{};
        return Error::msg("LockFileEx: " + win32::message(code)).context("locking " + path.string());
    }
    return std::optional<FileLock>(std::move(lock));
}

}  // namespace karvo::state
