/*
 * Passes tray_main's result through report_exit to become the process exit status.
 */
#include "lib/cli.hpp"

int main() { return karvo::report_exit(karvo::tray_main()); }
