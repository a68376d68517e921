// Notice of link and address changes as the system reports them (netlink on Linux, the IP helper's
// change notifications on Windows), so LAN discovery looks at the interfaces again at once instead
// of at its next periodic rescan.
#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace karvo::mesh::endpoint {

class InterfaceWatch {
public:
    // Fails when the system will not tell; changes are then found by the periodic rescan.
    static Result<std::unique_ptr<InterfaceWatch>> open(const boost::asio::any_io_executor& ex);
    virtual ~InterfaceWatch() = default;
    // Completes after the next change (several at once count as one); false once closed.
    virtual boost::asio::awaitable<bool> next() = 0;
    // Ends a wait in progress; called on the executor given to open().
    virtual void close() = 0;
};

}  // namespace karvo::mesh::endpoint
