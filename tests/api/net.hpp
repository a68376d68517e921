// Helpers of the account tests: the private network, a scriptable HTTP server on loopback, a
// plain HTTP client for test hooks, and a background process with its first output line.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace karvo::test {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// Whether main() moved this process into a network namespace of its own. Tests that start servers
// skip themselves otherwise.
bool in_private_network();
bool enter_own_network();

// A request as the stub saw it; header names in lower case.
struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

Response reply(unsigned status, std::string body = {}, std::string content_type = "application/json");

// An HTTP/1.1 server on 127.0.0.1 with a port of its own, answering from `answer` on its own
// thread. An answer of nullopt means: never answer (the connection stays open until the client
// leaves or the stub goes).
class Stub {
public:
    using Answer = std::function<std::optional<Response>(const Seen&)>;
    explicit Stub(Answer answer);
    ~Stub();
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    std::string origin() const;  // "http://127.0.0.1:PORT"
    unsigned short port() const;
    std::vector<Seen> seen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

// One request over a fresh connection to 127.0.0.1:port (throws on transport errors).
Reply request(unsigned short port, http::verb method, const std::string& target, const std::string& body = {},
              const std::map<std::string, std::string>& headers = {});

// A program in the background with its standard output on a pipe, killed by PID when it goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of its standard output, or nullopt at the deadline or end of output.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Its exit status once it ends within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

}  // namespace karvo::test
