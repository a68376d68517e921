// Devices behind NAT routers in the namespace test bed, a karvo-relay on the public side: how long
// a connection that starts on the relay takes to reach a direct path, and what the relay adds to a
// clip's delivery. Needs root (it makes named network namespaces; no packet leaves them).
#include "stats.hpp"
#include "relay_path/fixtures.hpp"
#include "support/nat_bed.hpp"

#include <cstdio>

using namespace karvo;
using namespace karvo::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Homes {
    Homes(Nat x, Nat y) : bed(x, y), relay(bed.relay(), dir, 0, 1, bed.relay_ip()) {}
    void start()
    {
        auto nowhere = std::make_shared<Lookup>();
        a = std::make_unique<Device>(bed.home(0), relay.address, nowhere);
        b = std::make_unique<Device>(bed.home(1), relay.address, nowhere);
        pair(*a, *b);
        if (!both_signed_in(*a, *b)) throw std::runtime_error("the devices did not sign in to the relay");
    }
    void stop()
    {
        a.reset();
        b.reset();
    }
    NatBed bed;
    TempDir dir;
    Relay relay;
    std::unique_ptr<Device> a, b;
};

int seq = 0;
mesh::ClipMsg next_clip(std::string text)
{
    char id[25];
    std::snprintf(id, sizeof id, "%024d", ++seq);
    return clip(std::move(text), id);
}

// One clip a -> b, timed from the send to its arrival.
Clock::duration deliver(Homes& h, const std::string& text)
{
    auto t0 = Clock::now();
    if (!h.a->mesh->send_to("b", next_clip(text))) throw std::runtime_error("no peer b");
    if (!h.b->next(std::chrono::seconds(30))) throw std::runtime_error("a clip never arrived");
    return Clock::now() - t0;
}

void latency(Homes& h, const char* what, int n)
{
    bench::Stats s;
    deliver(h, "warm up");
    for (int i = 0; i < n; ++i) s.add(deliver(h, "a short clip " + std::to_string(i)));
    s.print(what, 0, 44);
}

}  // namespace

int main()
{
    try {
        std::printf("karvo NAT bench: devices behind NAT routers in network namespaces, relay on the public side\n");
        {
            // Time to a direct path: fresh devices each round, the first clip opens a relayed
            // connection, then candidates, punches and path validation.
            Homes h(Nat::port_restricted, Nat::port_restricted);
            bench::Stats first, direct;
            for (int i = 0; i < 8; ++i) {
                h.start();
                auto t0 = Clock::now();
                deliver(h, "hello");
                first.add(Clock::now() - t0);
                if (!eventually([&] { return h.a->mesh->relayed_to(h.b->pk()) == false; }, std::chrono::seconds(20)))
                    throw std::runtime_error("the connection never left the relay");
                direct.add(Clock::now() - t0);
                h.stop();
            }
            first.print("first clip, dial through relay", 0, 44);
            direct.print("first contact -> direct path", 0, 44);
            h.start();
            deliver(h, "hello");
            eventually([&] { return h.a->mesh->relayed_to(h.b->pk()) == false; }, std::chrono::seconds(20));
            latency(h, "clip on the direct path (port-restricted)", 50);
            h.stop();
        }
        {
            Homes h(Nat::symmetric, Nat::symmetric);
            h.start();
            latency(h, "clip through the relay (symmetric)", 50);
            h.stop();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
