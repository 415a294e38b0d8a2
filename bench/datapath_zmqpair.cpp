// SPDX-License-Identifier: MIT
// The plain ZeroMQ ends of the data path. The publisher sends one buffer over and over
// without copying, as fast as it can: to the subscriber it gives the ceiling of the path.
// The subscriber only receives, from it or from feedpub, and is measured the same way as
// feedsink (bench_linerate). Given a directory, it also writes each message into a file
// there with one write(2), the least any receiver that keeps the data must do; given
// --read, it reads every byte of each message once (a sum of its 64-bit words), the least
// any receiver that checks the data must do.
//
//   bench_zmqpair pub PORT SIZE           bind tcp://127.0.0.1:PORT, send until killed
//   bench_zmqpair sub PORT SIZE SKIP COUNT [DIR | --read]
//       receive until SKIP+COUNT messages arrived or none came for a while; print
//       "received seconds MB/s msg/s cpu-s/GB" for the messages after the first SKIP
#include "datapath_receiver.hpp"

#include <zmq.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void freeNothing(void *, void *) {}

// Every byte of the message read once; the words are copied out one by one, as a message's
// data need not be aligned for 64-bit loads.
uint64_t sumOf(const zmq::message_t &_message)
{
    const auto *bytes = static_cast<const unsigned char *>(_message.data());
    const size_t words = _message.size() / sizeof(uint64_t);
    uint64_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        uint64_t word;
        std::memcpy(&word, bytes + i * sizeof word, sizeof word);
        sum += word;
    }
    for (size_t i = words * sizeof(uint64_t); i < _message.size(); ++i)
        sum += bytes[i];
    return sum;
}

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

int subscribe(int port, size_t size, long skip, long count, const char *directory)
{
    const bool read = directory != nullptr && std::strcmp(directory, "--read") == 0;
    if (read)
        directory = nullptr;
    uint64_t sum = 0;
    int file = -1;
    if (directory != nullptr) {
        const std::string name = std::string(directory) + "/plain.bin";
        file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (file < 0) {
            std::perror(name.c_str());
            return 1;
        }
    }
    zmq::context_t context(1);
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.set(zmq::sockopt::rcvtimeo, 20000);
    subscriber.connect("tcp://127.0.0.1:" + std::to_string(port));
    zmq::message_t message;
    datapath_bench::ReceiverWindow window(std::to_string(getpid()), static_cast<double>(size), skip);
    while (window.count() < skip + count && subscriber.recv(message)) {
        if (window.count() == 0)
            subscriber.set(zmq::sockopt::rcvtimeo, datapath_bench::streamEndMilliseconds);
        if (file >= 0 && write(file, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
            std::perror("bench_zmqpair: write");
            return 1;
        }
        if (read)
            sum += sumOf(message);
        window.arrived();
    }
    window.ended();
    if (read)
        std::fprintf(stderr, "sum of the words read: %llx\n", static_cast<unsigned long long>(sum));
    if (!window.print()) {
        std::fprintf(stderr, "bench_zmqpair: only %ld messages arrived\n", window.count());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pub" && argc == 4)
        return publish(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
    if (mode == "sub" && (argc == 6 || argc == 7))
        return subscribe(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), std::atol(argv[4]),
                         std::atol(argv[5]), argc == 7 ? argv[6] : nullptr);
    std::fprintf(stderr, "usage: bench_zmqpair pub PORT SIZE | sub PORT SIZE SKIP COUNT [DIR | --read]\n");
    return 2;
}
