// SPDX-License-Identifier: MIT
// feedpub: waits for the read-out interrupt and publishes every ready data block of the
// acquisition driver as one ZeroMQ message, byte for byte and without copying.
#include "portoption.hpp"

#include <rdout.h>

#include <boost/program_options.hpp>
#include <zmq.hpp>

#include <cstdint>
#include <iostream>
#include <string>

namespace po = boost::program_options;

int verbose = 0;

namespace {

constexpr int kIrqTimeout = 5000;

// The driver keeps its blocks valid long after ZeroMQ has sent them, so there is nothing
// to hand back here.
void _freeMessage(void * /*data*/, void * /*hint*/) {}

void sendDataLoop(int _port)
{
    zmq::context_t m_context;
    // No socket option: at a subscriber's high-water mark a PUB socket drops that
    // subscriber's blocks and no one else's, so a receiver that stops reading costs only
    // itself, and sending never waits for it.
    zmq::socket_t publisher(m_context, zmq::socket_type::pub);

    const std::string endpoint = "tcp://*:" + std::to_string(_port);
    if (verbose)
        std::cout << "publishing on " << endpoint << std::endl;
    publisher.bind(endpoint);

    uint32_t count = 0;
    try {
        for (;;) {
            if (rdout_waitForIrq(kIrqTimeout) != RDOUT_ERROR_NONE) {
                if (verbose)
                    std::cerr << "irq timeout!" << std::endl;
                continue;
            }
            if (verbose)
                std::cout << "irq!" << std::endl;

            void *block = nullptr;
            for (;;) {
                const auto size = rdout_getData(&block);
                if (size == 0)
                    break;
                zmq::message_t message(block, size, _freeMessage, nullptr);
                if (verbose) {
                    std::cout << "(" << count << "): " << size << " Bytes send" << std::endl;
                    ++count;
                }
                if (!publisher.send(message, zmq::send_flags::none))
                    std::cerr << "error sending data!" << std::endl;
            }
        }
    } catch (const zmq::error_t &e) {
        std::cerr << "zmq sender exception: " << e.what() << std::endl;
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    po::options_description options("Allowed options");
    options.add_options()
        ("help,h", "")
        ("initialize,i", "clear buffers before start")
        ("verbose,v", "increase verbosity")
        ("port,p", po::value<int>()->default_value(10011)->notifier(checkPort),
         "local zmq publishing server port");

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).allow_unregistered().run(), vm);
        po::notify(vm);
    } catch (const po::error &e) {
        // A port that is not a number or an option given twice is as much the caller's slip
        // as a missing value, so every option error is reported the same way.
        std::cerr << "error parsing command line: " << e.what() << std::endl;
        return 1;
    }

    if (vm.count("help")) {
        std::cout << "description: generic event sender that sends data acquired from rdout via zmq publisher"
                  << std::endl;
        std::cout << "(compiled " << __DATE__ << " " << __TIME__ << ")" << std::endl;
        std::cout << options << std::endl;
        return 1;
    }

    if (rdout_open(0) != RDOUT_ERROR_NONE) {
        std::cerr << "error: cannot open daq driver !" << "/dev/rdout0" << std::endl;
        return -1;
    }

    if (vm.count("verbose"))
        verbose = 1;

    if (vm.count("initialize")) {
        std::cout << "clear all buffers and fifo" << std::endl;
        rdout_clearBuffers();
    }

    try {
        sendDataLoop(vm["port"].as<int>());
    } catch (const zmq::error_t &e) {
        // Only setting up the socket gets here: without a bound endpoint nothing can be published.
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
