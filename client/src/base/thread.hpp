#pragma once

namespace karvo {

// Names the calling thread for debuggers and process listings (at most 15 bytes are kept on Linux).
void set_thread_name(const char* name);

}  // namespace karvo
