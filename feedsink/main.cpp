// SPDX-License-Identifier: MIT
// feedsink: receives the event publisher's blocks over ZeroMQ and counts, validates, prints
// and stores them, rotating the data files by time of day and by age.
#include "feedsink.hpp"
#include "loop_counter.hpp"
#include "metrics_endpoint.hpp"
#include "portoption.hpp"
#include "testdatavalidator.hpp"

#include <boost/program_options.hpp>
#include <zmq.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace po = boost::program_options;

namespace {

// Blocks queued for the receive loop may hold this much memory; a larger block bound would
// break it with a queue of one block.
constexpr int kQueueMemoryMebibytes = 1024;
constexpr int kMaxBlockSizeLimit = kQueueMemoryMebibytes;
constexpr int kUsualQueueLength = 1000;  // ZeroMQ's default

// SIGINT, SIGTERM and SIGHUP end the receive loop between two messages: closing the
// terminal or the ssh session that started the receiver must not cost the file's tail and
// marker. So does SIGPIPE: a reader of standard output that has had enough (`| head`) ends
// the receiver like a stop. The handler also writes to a pipe that the idle wait polls
// beside the socket, so a signal that arrives just before the wait begins still wakes it.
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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        if (sigaction(signal, &action, nullptr) != 0)
            return false;
    // A write past a file size limit then fails with EFBIG, a write error like a full disk's.
    return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

// Blocks until the socket has a message, a stop was requested or a data file has been
// finished in the background (its line is printed without waiting for the next block).
void waitForMessageOrStop(zmq::socket_t &_subscriber, int _finishedFiles)
{
    zmq::pollitem_t items[] = {
        {_subscriber.handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, stopPipe[0], ZMQ_POLLIN, 0},
        {nullptr, _finishedFiles, ZMQ_POLLIN, 0},
    };
    try {
        zmq::poll(items, 3, std::chrono::milliseconds(-1));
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

// Left to itself, the C library would hand the pages of freed blocks back one block at a
// time: a block above 128 KiB is mapped for its message and unmapped when freed, and once
// that threshold has grown past the block size, a free that leaves more than twice as much
// at the end of a heap gives the pages back, so ZeroMQ receives the next block into fresh
// pages, a page fault and a cleared page for every 4 KiB. At 1 MiB blocks that cost more
// than the receive copy. So blocks up to the allocator's largest threshold come from the
// heap, a free never trims it, and all threads share the one heap whose end BacklogMemory's
// idle release trims too (it leaves the end of a thread's own heap as it is). Before any
// thread starts: a thread takes its heap with its first allocation.
void keepFreedBlocksForReuse()
{
    // The C library's upper bound for the threshold: 32 MiB where long is 64 bits wide,
    // 512 KiB where it is 32 bits.
    constexpr int largestMappingThreshold = sizeof(long) == 8 ? 32 << 20 : 512 << 10;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, largestMappingThreshold);
    mallopt(M_TRIM_THRESHOLD, kQueueMemoryMebibytes << 20);
}

// The statistics measure intervals: the monotonic clock, which neither jumps with the
// wall clock nor runs out in 2038 where time_t is 32 bits wide.
timeval intervalClock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

struct Switches {
    bool validate;
    bool printRawData;
    bool printDebugData;
    bool quiet;
    int verbose;
};

// Stands between a stream and its buffer for its own lifetime, passing everything on and
// counting the lines, so the receiver can tell how many lines the validator wrote without
// the validator keeping a count.
class LineCounter : public std::streambuf {
public:
    explicit LineCounter(std::ostream &_stream) : stream(_stream), target(_stream.rdbuf()) { stream.rdbuf(this); }
    ~LineCounter() override { stream.rdbuf(target); }
    LineCounter(const LineCounter &) = delete;
    LineCounter &operator=(const LineCounter &) = delete;

    uint64_t lines = 0;

protected:
    int overflow(int _c) override
    {
        if (_c == '\n')
            ++lines;
        return _c == traits_type::eof() ? traits_type::not_eof(_c) : target->sputc(static_cast<char>(_c));
    }
    std::streamsize xsputn(const char *_s, std::streamsize _n) override
    {
        lines += static_cast<uint64_t>(std::count(_s, _s + _n, '\n'));
        return target->sputn(_s, _n);
    }
    int sync() override { return target->pubsync(); }

private:
    std::ostream &stream;
    std::streambuf *target;
};

// What a run has handled, for the one line at its end and for the metrics endpoint.
struct RunTotals {
    LoopCounter messages;
    LoopCounter bytes;
    LoopCounter validatorLines;
    LoopCounter badPackets;
};

// On standard output, unless it is gone (its reader ended): then on standard error.
void printSummary(const RunTotals &_totals, const DataFiles &_files)
{
    std::cout.flush();
    std::ostream &out = std::cout.good() ? std::cout : std::cerr;
    out << "summary: " << _totals.messages << " messages, " << _totals.bytes << " bytes, " << _files.filesCreated()
        << " files, " << _totals.validatorLines << " validator lines, " << _totals.badPackets << " bad packets"
        << std::endl;
}

void receiveLoop(zmq::socket_t &_subscriber, const Switches &_switches, DataFiles &_files, RunTotals &_totals,
                 const LineCounter &_errorLines)
{
    LoopCounter &numMessages = _totals.messages;
    TestDataValidator validator(_switches.verbose);
    DebugStatistics statistics(intervalClock());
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
            // Nothing queued: let what was printed reach its reader before going idle, so a
            // slow stream is not held back in a buffer.
            _files.printFinished();
            std::cout.flush();
            backlogMemory.releaseWhenIdle();
            waitForMessageOrStop(_subscriber, _files.finishedFilesDescriptor());
            continue;
        }
        ++numMessages;
        if (!_switches.quiet)
            std::cout << numMessages << '\n';

        const void *data = message.data();
        const size_t size = message.size();
        _totals.bytes += size;
        const auto *words = static_cast<const uint16_t *>(data);
        if (_switches.validate) {
            const uint64_t linesBefore = _errorLines.lines;
            validator.process(data, size);
            _totals.validatorLines += _errorLines.lines - linesBefore;
        }
        if (_switches.printRawData)
            readAndPrintEventsDirect(words, size / 2);
        if (_files.writesFiles()) {
            _files.write(data, size);
            _files.rotate(wallSeconds());
            _files.printFinished();
        }
        if (_switches.printDebugData) {
            // Counted per block: an empty block must not count the previous one again.
            int okEvents = 0;
            int errorEvents = 0;
            readAndValidateEventsDirect(words, size / 2, &eventCounter, &okEvents, &errorEvents);
            _totals.badPackets += static_cast<uint64_t>(errorEvents);
            statistics.update(okEvents, errorEvents, intervalClock());
        }
    }
}

// What the metrics endpoint reports, read on its thread from the counters the receive loop
// and the file finisher keep anyway: the loop itself does nothing for it. The time since the
// last block is the time since a scrape first saw the message count move, so it is as fine
// as the scrape interval.
class ReceiverMetrics {
public:
    ReceiverMetrics(const RunTotals &_totals, const DataFiles &_files, std::vector<std::pair<std::string, std::string>> _settings)
        : totals(_totals), files(_files), settings(std::move(_settings)), lastMoved(std::chrono::steady_clock::now())
    {
    }

    std::vector<metrics::Family> collect()
    {
        using metrics::counter;
        using metrics::gauge;
        const uint64_t messages = totals.messages;
        double lastBlockAge;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto now = std::chrono::steady_clock::now();
            if (messages != messagesSeen) {
                messagesSeen = messages;
                lastMoved = now;
            }
            lastBlockAge = std::chrono::duration<double>(now - lastMoved).count();
        }
        const FileFinisher::Outcomes outcomes = files.fileOutcomes();
        std::vector<metrics::Family> families{
            metrics::info("feedsink_info", "Build stamp and settings of this receiver; always 1.", settings),
            counter("feedsink_messages_total", "Blocks received from the publisher.", static_cast<double>(messages)),
            counter("feedsink_received_bytes_total", "Bytes of the blocks received.", static_cast<double>(totals.bytes)),
            counter("feedsink_files_created_total", "Data files created.", static_cast<double>(files.filesCreated())),
            counter("feedsink_files_finished_total", "Data files synced to the disk complete (and marked, with markers).",
                    static_cast<double>(outcomes.complete)),
            counter("feedsink_files_lost_total", "Data files that lost data or could not be created: no marker.",
                    static_cast<double>(outcomes.lost)),
            counter("feedsink_blocks_lost_total", "Received blocks that could not be written to any data file.",
                    static_cast<double>(files.blocksLost())),
            counter("feedsink_validator_lines_total", "Lines the test-data validator wrote (deviations from the pattern).",
                    static_cast<double>(totals.validatorLines)),
            counter("feedsink_bad_packets_total", "Event packets the packet check counted as bad.",
                    static_cast<double>(totals.badPackets)),
            gauge("feedsink_last_block_age_seconds",
                  "Seconds since the message count last moved, at scrape resolution (since start before the first block).",
                  lastBlockAge),
        };
        if (const int64_t created = files.currentFileCreated(); created != 0)
            families.push_back(gauge("feedsink_current_file_age_seconds", "Seconds since the data file being written was created.",
                                     static_cast<double>(wallSeconds() - created)));
        return families;
    }

private:
    const RunTotals &totals;
    const DataFiles &files;
    const std::vector<std::pair<std::string, std::string>> settings;
    std::mutex mutex;  // two scrapers may ask at once
    uint64_t messagesSeen = 0;
    std::chrono::steady_clock::time_point lastMoved;
};

// A block larger than this is refused by ZeroMQ as soon as its header announces it (the
// connection is dropped and made again), so no announced size is ever reserved.
void checkMaxBlockSize(int _mebibytes)
{
    if (_mebibytes < 1 || _mebibytes > kMaxBlockSizeLimit) {
        po::invalid_option_value error(std::to_string(_mebibytes));
        error.set_option_name("maxblocksize");
        error.set_prefix(po::command_line_style::allow_long);
        throw error;
    }
}

// The receive queue holds whole messages, counted, not weighed: the most it can hold is
// its length times the largest block. So the length is cut to keep that within
// kQueueMemoryMebibytes, while a bound of 1 MiB still gets ZeroMQ's usual 1000.
int receiveQueueLength(int _maxBlockMebibytes)
{
    return std::clamp(kQueueMemoryMebibytes / _maxBlockMebibytes, 1, kUsualQueueLength);
}

// `--help` (or `-h`) wins over everything else on the command line, even over a value that
// would be refused: asking how to call the program must not end in an error about the call.
bool helpRequested(int argc, char *argv[])
{
    po::options_description helpOnly;
    helpOnly.add_options()("help,h", "");
    try {
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(helpOnly).allow_unregistered().run(), vm);
        return vm.count("help") > 0;
    } catch (const po::error &) {
        return false;  // reported by the full parse
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    keepFreedBlocksForReuse();
    std::string server;
    int port = 0;
    int verbose = 0;
    int maxBlockSize = 64;
    int metricsPort = 0;
    std::string metricsAddress;
    FileSettings fileSettings;

    po::options_description desc("Allowed options");
    desc.add_options()
        ("help,h", "")
        ("server", po::value<std::string>(&server)->default_value("192.168.1.1"), "server data is send to")
        ("port", po::value<int>(&port)->default_value(10011)->notifier(checkPort), "server port data is send to")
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
        ("verbose,v", po::value<int>(&verbose)->default_value(0), "increase verbosity")
        ("quiet", "no line per message")
        ("maxblocksize", po::value<int>(&maxBlockSize)->default_value(64)->notifier(checkMaxBlockSize),
         "largest block accepted [MiB]")
        ("metrics-port", po::value<int>(&metricsPort)->default_value(0)->notifier(metrics::checkMetricsPort),
         "serve /metrics for Prometheus here (0: off)")
        ("metrics-host", po::value<std::string>(&metricsAddress)->default_value("127.0.0.1"),
         "address of the metrics port");

    const auto printHelp = [&desc] {
        std::cout << "description: runs tests with the test generator to test irq, fifo and network sending"
                  << std::endl
                  << desc << std::endl;
    };
    if (helpRequested(argc, argv)) {
        printHelp();
        return 1;
    }

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), vm);
        po::notify(vm);
    } catch (const po::error &e) {
        std::cerr << "error parsing command line: " << e.what() << std::endl;
        return 1;
    }

    if (vm.count("help")) {
        printHelp();
        return 1;
    }
    fileSettings.createDoneFile = vm.count("createdonefile") ? 1 : 0;
    fileSettings.writeFile = vm.count("writefile") ? 1 : 0;
    const Switches switches{vm.count("validate") > 0, vm.count("printrawdata") > 0, vm.count("printdebugdata") > 0,
                            vm.count("quiet") > 0, verbose};

    const LineCounter errorLines(std::cerr);
    DataFiles files(fileSettings);
    RunTotals totals;
    // Before the stop handlers: the web server under the endpoint sets SIGPIPE to "ignore" as
    // its threads start (serve() returns once they have), and a reader of standard output that
    // ends must still stop the receiver.
    std::unique_ptr<ReceiverMetrics> receiverMetrics;
    std::unique_ptr<metrics::Endpoint> metricsEndpoint;
    if (metricsPort != 0) {
        receiverMetrics = std::make_unique<ReceiverMetrics>(
            totals, files,
            std::vector<std::pair<std::string, std::string>>{
                {"build", std::string(__DATE__) + " " + __TIME__},
                {"publisher", server + ":" + std::to_string(port)},
                {"validate", switches.validate ? "1" : "0"},
                {"writefile", fileSettings.writeFile ? "1" : "0"},
                {"path", fileSettings.newFilePath},
            });
        try {
            metricsEndpoint = metrics::serve(metricsAddress, metricsPort, [&] { return receiverMetrics->collect(); });
        } catch (const std::exception &e) {
            std::cerr << "error: " << e.what() << std::endl;
            return 2;
        }
    }
    // From here on a stop request is honoured at the first point where nothing is lost.
    if (!installStopHandlers()) {
        std::cerr << "error: cannot install signal handlers: " << std::strerror(errno) << std::endl;
        return 2;
    }
    bool receiving = false;
    try {
        zmq::context_t context(1);
        zmq::socket_t subscriber(context, zmq::socket_type::sub);
        subscriber.set(zmq::sockopt::maxmsgsize, int64_t{maxBlockSize} << 20);
        subscriber.set(zmq::sockopt::rcvhwm, receiveQueueLength(maxBlockSize));
        const std::string address = "tcp://" + server + ":" + std::to_string(port);
        if (verbose != 0)
            std::cout << "connecting to " << address << std::endl;
        subscriber.connect(address);
        subscriber.set(zmq::sockopt::subscribe, "");

        files.start(wallSeconds());
        receiving = true;
        receiveLoop(subscriber, switches, files, totals, errorLines);
    } catch (const zmq::error_t &e) {
        files.finish();
        if (receiving)
            printSummary(totals, files);
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }
    files.finish();
    printSummary(totals, files);
    return 0;
}
