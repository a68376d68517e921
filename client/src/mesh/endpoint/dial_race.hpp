// The dialler's race: every candidate address is dialled at once, the relay joins when its time
// comes (or as soon as every direct attempt has failed), the first confirmed handshake wins and the
// other attempts are closed. The decisions are here as plain functions; EndpointImpl::connect
// (dial_race.cpp) runs the attempts.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <vector>

namespace karvo::mesh::endpoint {

inline constexpr std::size_t max_dial_candidates = 8;

// The addresses worth dialling: IPv4-mapped IPv6 becomes IPv4 (it goes out of the IPv4 socket),
// relayed addresses are dropped (they only name relayed paths), repeats go, at most
// `max_dial_candidates` are kept (in address order).
std::vector<boost::asio::ip::udp::endpoint> dial_candidates(std::vector<boost::asio::ip::udp::endpoint> in);

// Where the race stands.
struct RaceView {
    bool any_open = false;     // an attempt finished its handshake
    bool any_pending = false;  // an attempt is still shaking hands
    bool relay_armed = false;  // the relay is still to join
    bool relay_due = false;    // and its time has come
};

enum class RaceMove {
    won,         // take the open attempt
    dial_relay,  // dial through the relay now
    give_up,     // every attempt failed and the relay is not coming
    wait,        // until an attempt changes or the relay falls due
};

RaceMove race_move(const RaceView& v);

}  // namespace karvo::mesh::endpoint
