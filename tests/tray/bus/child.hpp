#pragma once

namespace karvo::test {

// A tray app with no daemon: the real `tray::run` over a signed-in status, printing each command
// it receives on standard output. Never returns unless the tray cannot be set up.
int tray_child();

}  // namespace karvo::test
