// Real daemons and a real karvo-server for the end-to-end tests.
#pragma once

#include "support/procs.hpp"

#include <gtest/gtest.h>

namespace karvo::test {

using namespace std::chrono_literals;

// A karvo-server on this namespace's loopback, with one user whose devices the tests sign in.
class Server : public ServerProc {
public:
    explicit Server(const TempDir& tmp, std::string user = "dev@example.com") : ServerProc(tmp / "server"), user_(std::move(user))
    {
        auto r = admin({"users", "add", user_});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::string& user() const { return user_; }

private:
    std::string user_;
};

// A headless daemon of its own state directory under the test's folder.
class Device : public DaemonProc {
public:
    Device(const TempDir& tmp, std::string name) : DaemonProc(tmp.path(), std::move(name)) {}
    // Signs in through the server's link, approved for the server's user.
    RunResult login(const Server& server) { return DaemonProc::login(server, server.user()); }
};

}  // namespace karvo::test
