/*
 * Names the calling thread with pthread_setname_np and ignores the result it returns.
 */
#include "base/thread.hpp"

#include <pthread.h>

namespace karvo {

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace karvo
