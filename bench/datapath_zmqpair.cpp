// The ceiling of the data path: a plain ZeroMQ PUB socket that sends one buffer over and
// over without copying, to a SUB socket that only receives. Measured at the subscriber, the
// same way as feedsink's side of the real path (bench_linerate).
//
//   bench_zmqpair pub PORT SIZE           bind tcp://127.0.0.1:PORT, send until killed
//   bench_zmqpair sub PORT SIZE SKIP COUNT
//       receive; time messages SKIP+1 to SKIP+COUNT; print "messages seconds MB/s msg/s"
#include <zmq.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void freeNothing(void *, void *) {}

int publish(int port, size_t size)
{
    std::vector<char> buffer(size, 0x5a);
    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.bind("tcp://127.0.0.1:" + std::to_string(port));
    // Let the subscriber connect and subscribe before the first message.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (;;) {
        zmq::message_t message(buffer.data(), size, freeNothing, nullptr);
        (void)publisher.send(message, zmq::send_flags::none);
    }
}

int subscribe(int port, size_t size, long skip, long count)
{
    zmq::context_t context(1);
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.set(zmq::sockopt::rcvtimeo, 5000);
    subscriber.connect("tcp://127.0.0.1:" + std::to_string(port));
    zmq::message_t message;
    Clock::time_point start;
    for (long i = 0; i < skip + count; ++i) {
        if (!subscriber.recv(message)) {
            std::fprintf(stderr, "bench_zmqpair: only %ld messages arrived\n", i);
            return 1;
        }
        if (i == skip)
            start = Clock::now();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double messages = static_cast<double>(count - 1);
    std::printf("%ld %.3f %.1f %.0f\n", count, seconds, messages * size / seconds / 1e6, messages / seconds);
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pub" && argc == 4)
        return publish(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
    if (mode == "sub" && argc == 6)
        return subscribe(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::atol(argv[4]),
                         std::atol(argv[5]));
    std::fprintf(stderr, "usage: bench_zmqpair pub PORT SIZE | sub PORT SIZE SKIP COUNT\n");
    return 2;
}
