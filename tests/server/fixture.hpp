// The server tests drive the same processes as every end-to-end test.
#pragma once

#include "support/procs.hpp"
