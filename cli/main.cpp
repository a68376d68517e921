/*
 * Runs the command-line interface and passes its result to report_exit, whose return becomes the
 * process exit code.
 */
#include "lib/cli.hpp"

int main(int argc, char** argv) { return karvo::report_exit(karvo::cli_main(argc, argv)); }
