// Every kind of queue between threads and coroutines: the doorbell (bell.hpp), the channel
// (queue.hpp), the one-shot (oneshot.hpp) and the watch cell (watch.hpp). Include the one you need;
// this header brings all four.
#pragma once

#include "base/bell.hpp"
#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "base/watch.hpp"
