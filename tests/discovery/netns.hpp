// Named network namespaces for tests that need several hosts on one link.
#pragma once

#include <string>

namespace karvo::test {

// Runs a shell command; a non-zero status fails the current test (and is returned).
int sh(const std::string& command);

// `ip netns add` with a name unique to this process; deleted with the object.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& suffix);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }
    std::string exec(const std::string& command) const { return "ip netns exec " + name_ + " " + command; }
    // Moves the calling thread into the namespace (sockets it opens from then on live there).
    void enter_on_this_thread() const;

private:
    std::string name_;
};

// Deletes namespaces left by test processes that died before cleaning up.
void remove_stale_namespaces();

}  // namespace karvo::test
