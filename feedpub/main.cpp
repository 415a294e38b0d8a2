// SPDX-License-Identifier: MIT
// feedpub: waits for the read-out interrupt and publishes every ready data block of the
// acquisition driver as one ZeroMQ message, byte for byte and without copying.
#include "loop_counter.hpp"
#include "metrics_endpoint.hpp"
#include "portoption.hpp"

#include <rdout.h>

#include <boost/program_options.hpp>
#include <zmq.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace po = boost::program_options;

int verbose = 0;

namespace {

constexpr int kIrqTimeout = 5000;

// The driver keeps its blocks valid long after ZeroMQ has sent them, so there is nothing
// to hand back here.
void _freeMessage(void * /*data*/, void * /*hint*/) {}

// What the loop has done, also read by the metrics endpoint on its own thread.
struct PublisherCounts {
    LoopCounter interrupts;
    LoopCounter timeouts;  // waits that ended without an interrupt
    LoopCounter blocksHandedOut;
    LoopCounter blocksSent;
    LoopCounter bytesSent;
};

std::vector<metrics::Family> collectPublisherMetrics(const PublisherCounts &_counts,
                                                     const std::vector<std::pair<std::string, std::string>> &_settings)
{
    using metrics::counter;
    const auto value = [](const LoopCounter &_counter) { return static_cast<double>(_counter); };
    return {
        metrics::info("feedpub_info", "Build stamp and settings of this publisher; always 1.", _settings),
        counter("feedpub_interrupts_total", "Read-out interrupts the acquisition driver reported.", value(_counts.interrupts)),
        counter("feedpub_interrupt_timeouts_total", "Waits for a read-out interrupt that timed out.", value(_counts.timeouts)),
        counter("feedpub_blocks_handed_out_total", "Data blocks the acquisition driver handed out.",
                value(_counts.blocksHandedOut)),
        counter("feedpub_blocks_sent_total", "Data blocks handed to the publishing socket.", value(_counts.blocksSent)),
        counter("feedpub_sent_bytes_total", "Bytes of the blocks handed to the publishing socket.", value(_counts.bytesSent)),
    };
}

void sendDataLoop(int _port, PublisherCounts &_counts)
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
                ++_counts.timeouts;
                if (verbose)
                    std::cerr << "irq timeout!" << std::endl;
                continue;
            }
            ++_counts.interrupts;
            if (verbose)
                std::cout << "irq!" << std::endl;

            void *block = nullptr;
            for (;;) {
                const auto size = rdout_getData(&block);
                if (size == 0)
                    break;
                ++_counts.blocksHandedOut;
                zmq::message_t message(block, size, _freeMessage, nullptr);
                if (verbose) {
                    std::cout << "(" << count << "): " << size << " Bytes send" << std::endl;
                    ++count;
                }
                if (!publisher.send(message, zmq::send_flags::none)) {
                    std::cerr << "error sending data!" << std::endl;
                    continue;
                }
                ++_counts.blocksSent;
                _counts.bytesSent += size;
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
         "local zmq publishing server port")
        ("metrics-port", po::value<int>()->default_value(0)->notifier(metrics::checkMetricsPort),
         "serve /metrics for Prometheus here (0: off)")
        ("metrics-host", po::value<std::string>()->default_value("127.0.0.1"),
         "address of the metrics port");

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

    PublisherCounts counts;
    std::unique_ptr<metrics::Endpoint> metricsEndpoint;
    if (const int metricsPort = vm["metrics-port"].as<int>(); metricsPort != 0) {
        const std::vector<std::pair<std::string, std::string>> settings{
            {"build", std::string(__DATE__) + " " + __TIME__},
            {"port", std::to_string(vm["port"].as<int>())},
        };
        try {
            metricsEndpoint = metrics::serve(vm["metrics-host"].as<std::string>(), metricsPort,
                                             [&counts, settings] { return collectPublisherMetrics(counts, settings); });
        } catch (const std::exception &e) {
            std::cerr << "error: " << e.what() << std::endl;
            return 2;
        }
    }

    try {
        sendDataLoop(vm["port"].as<int>(), counts);
    } catch (const zmq::error_t &e) {
        // Only setting up the socket gets here: without a bound endpoint nothing can be published.
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
