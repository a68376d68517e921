// Interface and address changes from NotifyIpInterfaceChange and NotifyUnicastIpAddressChange,
// whose callbacks run on a system thread and only ring a bell.
#include "mesh/endpoint/interface_watch.hpp"

#include "base/bell.hpp"
#include "base/win32.hpp"

#include <iphlpapi.h>
#include <netioapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

namespace karvo::mesh::endpoint {

namespace {

namespace asio = boost::asio;

class IpHelperWatch final : public InterfaceWatch {
public:
    // The system callbacks are given `this` as their context, so they must be cancelled before the
    // object goes away.
    ~IpHelperWatch() override { close(); }

    Result<void> start()
    {
        // FALSE asks for no initial notification. If the second registration fails, `iface_` stays
        // registered until close() runs.
        if (auto rc = NotifyIpInterfaceChange(AF_UNSPEC, &on_interface, this, FALSE, &iface_); rc != NO_ERROR)
            return Error::msg("NotifyIpInterfaceChange: " + win32::message(rc));
        if (auto rc = NotifyUnicastIpAddressChange(AF_UNSPEC, &on_address, this, FALSE, &addr_); rc != NO_ERROR)
            return Error::msg("NotifyUnicastIpAddressChange: " + win32::message(rc));
        return {};
    }

    asio::awaitable<bool> next() override
    {
        if (closed_) co_return false;
        co_await bell_.wait();
        // closed_ is read again after waking, so a wait that ends after close() reports false.
        co_return !closed_;
    }

    void close() override
    {
        // exchange lets only the first call go on; a later call, such as the one from the
        // destructor, returns at once.
        if (closed_.exchange(true)) return;
        // Each cancel waits for a callback in progress, so none runs after this.
        if (iface_) CancelMibChangeNotify2(iface_);
        if (addr_) CancelMibChangeNotify2(addr_);
        iface_ = addr_ = nullptr;
        bell_.close();
    }

private:
    static void WINAPI on_interface(void* self, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE)
    {
        // This runs on a system thread. It touches nothing but the bell.
        static_cast<IpHelperWatch*>(self)->bell_.ring();
    }
    static void WINAPI on_address(void* self, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE)
    {
        static_cast<IpHelperWatch*>(self)->bell_.ring();
    }

    Bell bell_;
    std::atomic<bool> closed_{false};
    HANDLE iface_ = nullptr, addr_ = nullptr;
};

}  // namespace

// The executor is not used, because changes arrive through system callbacks rather than a handle
// to wait on.
Result<std::unique_ptr<InterfaceWatch>> InterfaceWatch::open(const asio::any_io_executor&)
{
    auto w = std::make_unique<IpHelperWatch>();
    // On failure `w` is destroyed here, and its destructor cancels whatever start() had
    // registered.
    KARVO_TRY(w->start());
    return std::unique_ptr<InterfaceWatch>(std::move(w));
}

}  // namespace karvo::mesh::endpoint
