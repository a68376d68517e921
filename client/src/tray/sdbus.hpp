// Owning handles for sd-bus objects (Linux only).
#pragma once

#include "base/error.hpp"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace karvo::tray::sdbus {

struct BusClose {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error that frees itself.
struct CallError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    CallError() = default;
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    ~CallError() { sd_bus_error_free(&e); }
    sd_bus_error* get() { return &e; }
};

// An error for a failed call: the bus's error text when it sent one, else the errno's.
inline Error call_failed(std::string what, int r, const sd_bus_error* e)
{
    if (e && sd_bus_error_is_set(e)) return Error::msg(e->message ? e->message : e->name).context(std::move(what));
    return Error::from_errno(-r).context(std::move(what));
}

}  // namespace karvo::tray::sdbus
