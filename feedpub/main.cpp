// feedpub: waits for the read-out interrupt and publishes every ready data block of the
// acquisition driver as one ZeroMQ message, byte for byte and without copying.
#include "portoption.hpp"

#include <rdout.h>

#include <boost/program_options.hpp>
#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

namespace po = boost::program_options;

int verbose = 0;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIrqTimeout = 5000;

// The driver keeps its blocks valid long after ZeroMQ has sent them, so there is nothing
// to hand back here.
void _freeMessage(void * /*data*/, void * /*hint*/) {}

// A block that ZeroMQ refuses is lost for good, so each one is counted, and the count is
// shown at most once a second: a subscriber that has stopped reading can make every block
// fail, and a line per block would hold the loop up on a slow terminal.
class DropCounter {
public:
    void dropped()
    {
        const auto now = Clock::now();
        if (unreported_ == 0 && intervalPassed(now)) {
            std::cerr << "error sending data!" << std::endl;
            markReported(now);
        }
        ++unreported_;
        ++total_;
        reportIfDue(now);
    }

    // Called on every pass of the loop as well, so the last drops of a stall are shown
    // once the interval has passed, whether or not blocks still come.
    void reportIfDue(Clock::time_point _now)
    {
        if (unreported_ == 0 || !intervalPassed(_now))
            return;
        std::cerr << "dropped " << unreported_ << " blocks (" << total_ << " since start)" << std::endl;
        unreported_ = 0;
        markReported(_now);
    }

private:
    static constexpr std::chrono::seconds kReportInterval{1};

    bool intervalPassed(Clock::time_point _now) const { return !reported_ || _now - lastReport_ >= kReportInterval; }
    void markReported(Clock::time_point _now)
    {
        reported_ = true;
        lastReport_ = _now;
    }

    uint64_t total_ = 0;
    uint64_t unreported_ = 0;
    bool reported_ = false;
    Clock::time_point lastReport_;
};

void sendDataLoop(int _port)
{
    zmq::context_t m_context;
    zmq::socket_t publisher(m_context, zmq::socket_type::pub);
    // At the high-water mark a PUB socket drops a block and still reports success. With
    // no-drop it refuses the block instead, and sending without waiting turns the refusal
    // into "not sent now": every lost block is seen, and a subscriber that stops reading
    // never holds up the loop that drains the driver.
    publisher.set(zmq::sockopt::xpub_nodrop, true);

    const std::string endpoint = "tcp://*:" + std::to_string(_port);
    if (verbose)
        std::cout << "publishing on " << endpoint << std::endl;
    publisher.bind(endpoint);

    uint32_t count = 0;
    DropCounter drops;
    try {
        for (;;) {
            const bool irq = rdout_waitForIrq(kIrqTimeout) == RDOUT_ERROR_NONE;
            drops.reportIfDue(Clock::now());
            if (!irq) {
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
                if (!publisher.send(message, zmq::send_flags::dontwait))
                    drops.dropped();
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
