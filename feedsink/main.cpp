// feedsink: receives the event publisher's blocks over ZeroMQ and counts, validates, prints
// and stores them, rotating the data files by time of day and by age.
#include "feedsink.hpp"
#include "testdatavalidator.hpp"

#include <boost/program_options.hpp>
#include <zmq.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

// SIGINT and SIGTERM end the receive loop between two messages. The handler also writes to
// a pipe that the idle wait polls beside the socket, so a signal that arrives just before
// the wait begins still wakes it.
volatile sig_atomic_t stopRequested = 0;
int stopPipe[2] = {-1, -1};

void requestStop(int)
{
    const int savedErrno = errno;
    stopRequested = 1;
    const char wake = 1;
    [[maybe_unused]] const ssize_t ignored = write(stopPipe[1], &wake, 1);
    errno = savedErrno;
}

bool installStopHandlers()
{
    if (pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked wait returns at once
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Blocks until the socket has a message or a stop was requested.
void waitForMessageOrStop(zmq::socket_t &_subscriber)
{
    zmq::pollitem_t items[] = {
        {_subscriber.handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, stopPipe[0], ZMQ_POLLIN, 0},
    };
    try {
        zmq::poll(items, 2, std::chrono::milliseconds(-1));
    } catch (const zmq::error_t &e) {
        if (e.num() != EINTR)
            throw;
    }
}

// A backlog of queued messages (a burst, or this process kept off the processor for a
// while) is allocated by ZeroMQ's I/O thread and freed here once handled. The allocator
// keeps those pages for reuse, so the resident size would stay at the largest backlog ever
// seen; once the queue has run dry they are handed back, at most once a second, as a pass
// over the allocator's free lists is cheap but not free.
class BacklogMemory {
public:
    void releaseWhenIdle()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRelease < std::chrono::seconds(1))
            return;
        malloc_trim(0);
        lastRelease = now;
    }

private:
    std::chrono::steady_clock::time_point lastRelease{};
};

timeval wallClock()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

struct Switches {
    bool validate;
    bool printRawData;
    bool printDebugData;
};

int receiveLoop(zmq::socket_t &_subscriber, const Switches &_switches, DataFiles &_files)
{
    uint64_t numMessages = 0;
    TestDataValidator validator;
    DebugStatistics statistics(wallClock());
    uint32_t eventCounter = 0;
    zmq::message_t message;
    BacklogMemory backlogMemory;

    // After a stop request, the blocks ZeroMQ has already taken off the wire are still
    // handled, up to one receive queue's worth, so a stop loses nothing that reached this
    // process, and a publisher that keeps sending cannot hold the stop off.
    int drainLeft = -1;
    for (;;) {
        if (stopRequested) {
            if (drainLeft < 0)
                drainLeft = _subscriber.get(zmq::sockopt::rcvhwm);
            if (drainLeft-- == 0)
                break;
        }
        if (!_subscriber.recv(message, zmq::recv_flags::dontwait)) {
            if (stopRequested)
                break;
            // Nothing queued: let what was printed reach its reader before going idle.
            std::cout.flush();
            backlogMemory.releaseWhenIdle();
            waitForMessageOrStop(_subscriber);
            continue;
        }
        ++numMessages;
        std::cout << numMessages << '\n';

        const void *data = message.data();
        const size_t size = message.size();
        const auto *words = static_cast<const uint16_t *>(data);
        if (_switches.validate)
            validator.process(data, size);
        if (_switches.printRawData)
            readAndPrintEventsDirect(words, size / 2);
        if (_files.settings.writeFile) {
            _files.write(data, size);
            _files.rotate(time(nullptr));
        }
        if (_switches.printDebugData) {
            // Counted per block: an empty block must not count the previous one again.
            int okEvents = 0;
            int errorEvents = 0;
            readAndValidateEventsDirect(words, size / 2, &eventCounter, &okEvents, &errorEvents);
            statistics.update(okEvents, errorEvents, wallClock());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string server;
    int port = 0;
    FileSettings fileSettings;

    po::options_description desc("Allowed options");
    desc.add_options()
        ("help,h", "")
        ("server", po::value<std::string>(&server)->default_value("192.168.1.1"), "server data is send to")
        ("port", po::value<int>(&port)->default_value(10011), "server port data is send to")
        ("newfiletimeout,f", po::value<int>(&fileSettings.newFileTimeout)->default_value(-1),
         "new file will be created after [sec]")
        ("newfiletime,m", po::value<int>(&fileSettings.newFileTime)->default_value(-1),
         "new file will be created after [sec] from UTC midnight")
        ("newfilePath,p", po::value<std::string>(&fileSettings.newFilePath)->default_value("/tmp/"),
         "new file will be created here")
        ("writefile,w", "write to file if true")
        ("createdonefile,d", "create a *.done file")
        ("printrawdata,r", "print the raw data to std::out")
        ("printdebugdata,b", "print debug data to std::out")
        ("validate", "validate data")
        ("verbose,v", po::value<int>(&verbose)->default_value(0), "increase verbosity");

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), vm);
        po::notify(vm);
    } catch (const po::error &e) {
        std::cerr << "error parsing command line: " << e.what() << std::endl;
        return 1;
    }

    if (vm.count("help")) {
        std::cout << "description: runs tests with the test generator to test irq, fifo and network sending"
                  << std::endl
                  << desc << std::endl;
        return 1;
    }
    fileSettings.createDoneFile = vm.count("createdonefile") ? 1 : 0;
    fileSettings.writeFile = vm.count("writefile") ? 1 : 0;
    const Switches switches{vm.count("validate") > 0, vm.count("printrawdata") > 0, vm.count("printdebugdata") > 0};

    // From here on a stop request is honoured at the first point where nothing is lost.
    if (!installStopHandlers()) {
        std::cerr << "error: cannot install signal handlers: " << std::strerror(errno) << std::endl;
        return 2;
    }
    DataFiles files(fileSettings);
    try {
        zmq::context_t context(1);
        zmq::socket_t subscriber(context, zmq::socket_type::sub);
        const std::string address = "tcp://" + server + ":" + std::to_string(port);
        if (verbose != 0)
            std::cout << "connecting to " << address << std::endl;
        subscriber.connect(address);
        subscriber.set(zmq::sockopt::subscribe, "");

        files.start(time(nullptr));
        const int status = receiveLoop(subscriber, switches, files);
        files.finish();
        std::cout.flush();
        return status;
    } catch (const zmq::error_t &e) {
        files.finish();
        std::cout.flush();
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }
}
