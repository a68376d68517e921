// Accepts connections and serves HTTP/1.1 on them, plain (loopback only) or over TLS.
#pragma once

#include "http.hpp"
#include "proxy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace karvo::server {

using Handler = std::function<Response(const Request&, const ClientInfo&)>;

// The TLS context new connections use (it can change, e.g. when certificates are reloaded);
// null for plain HTTP.
using TlsSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

struct ListenerOptions {
    TlsSource tls;
    TrustedProxies proxies;  // connections from these may name the client in X-Forwarded-For
};

class Listener {
public:
    Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, Handler handler, ListenerOptions options = {});
    ~Listener();
    // Starts accepting on the io_context.
    void start();
    // Stops accepting and cancels every open connection.
    void stop();
    // After `stop`, from a thread outside the io_context: true once every connection has ended.
    bool wait(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace karvo::server
