#include "mcp/stdin.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace karvo::mcp {

// ReadFile on a pipe or console cannot be polled; `stop` cancels the reader thread's pending read
// (CancelSynchronousIo) until the thread has seen the request.
struct StdinSource::Impl {
    std::mutex m;
    HANDLE reader = nullptr;  // the reading thread, once it has read
    std::atomic<bool> stopping = false;
    std::atomic<bool> reading = false;
    ~Impl()
    {
        if (reader) CloseHandle(reader);
    }
};

StdinSource::StdinSource() : impl_(std::make_unique<Impl>()) {}

StdinSource::~StdinSource() = default;

std::ptrdiff_t StdinSource::read(char* buf, std::size_t size)
{
    {
        std::lock_guard lock(impl_->m);
        if (!impl_->reader)
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &impl_->reader, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
    }
    impl_->reading = true;
    if (impl_->stopping) {
        impl_->reading = false;
        return -1;
    }
    DWORD got = 0;
    BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(size), &got, nullptr);
    impl_->reading = false;
    if (impl_->stopping) return -1;
    if (!ok) return 0;
    return static_cast<std::ptrdiff_t>(got);
}

void StdinSource::stop()
{
    impl_->stopping = true;
    // The reader may be between its check and ReadFile: cancel until it is out of the read.
    for (int i = 0; i < 200 && impl_->reading; ++i) {
        {
            std::lock_guard lock(impl_->m);
            if (impl_->reader) CancelSynchronousIo(impl_->reader);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace karvo::mcp
