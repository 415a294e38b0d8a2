// regwatch: answers every FastCGI request with the current values of eleven FPGA status
// registers. The web server starts it with the listening socket as descriptor 0 and talks to
// it one request at a time.
#include <smc.h>

#include <fcgiapp.h>
#include <fcgio.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>

namespace {

struct StatusRegister {
    const char *key;  // written as is, before the value
    uint32_t offset;  // bus address, read with base 0
};

// Output order is the front end's order, not address order.
constexpr std::array<StatusRegister, 11> statusRegisters{{
    {"reg_ctrl: ", 0x00},
    {"reg_dthr: ", 0x04},
    {"reg_phvrb: ", 0x0A},
    {"reg_trgrt_ctrl: ", 0x12},
    {"reg_trgrt: ", 0x14},
    {"reg_trg_ch: ", 0x16},
    {"reg_tstmp0addr: ", 0x0C},
    {"reg_tstmp1addr: ", 0x0E},
    {"reg_tstmp2addr: ", 0x10},
    {"reg_serdes_ptr_addr: ", 0x28},
    {"reg_serdes_addr: ", 0x7E},
}};

}  // namespace

// One request's answer. Browser clients parse this exact form (bare keys, a comma after every
// member), so it is not strict JSON and must stay as it is.
class StatusPage {
public:
    explicit StatusPage(std::ostream &_out) : out(_out) {}

    bool response();

private:
    std::ostream &out;
};

bool StatusPage::response()
{
    out << "Content-Type: application/json; charset=ISO-8859-1\r\n"
        << "Access-Control-Allow-Origin: *\r\n\r\n"
        << "{" << std::endl;
    // Each register is read as its line is written; std::endl hands every finished line on.
    for (const auto &reg : statusRegisters)
        out << reg.key << IORD_16DIRECT(0, reg.offset) << "," << std::endl;
    out << "}" << std::endl;
    return true;
}

namespace {

volatile sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int)
{
    stopRequested = 1;
}

// The stop signals stay blocked except while waiting for the next request, so a request in
// progress always completes and a signal that arrives between two requests is never lost.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&stopSet);
        for (int sig : {SIGTERM, SIGINT, SIGUSR1})
            sigaddset(&stopSet, sig);
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGUSR1})
            sigaction(sig, &action, nullptr);
        // A web server that drops a connection must not take the service down with it.
        signal(SIGPIPE, SIG_IGN);
        sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
        sigdelset(&waitMask, SIGTERM);
        sigdelset(&waitMask, SIGINT);
        sigdelset(&waitMask, SIGUSR1);
    }

    // Waits until fd is readable or a stop signal arrived; false on a stop signal.
    bool waitReadable(int fd) const
    {
        pollfd wait{fd, POLLIN, 0};
        while (!stopRequested) {
            if (ppoll(&wait, 1, nullptr, &waitMask) > 0)
                return true;
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "waiting for a request");
        }
        return false;
    }

private:
    sigset_t stopSet;
    sigset_t waitMask;
};

void serveRequests()
{
    if (FCGX_Init() != 0)
        throw std::runtime_error("FastCGI library initialisation failed");
    const StopSignals stopSignals;

    // Accept never blocks: a connection that goes away before its request is read sends the
    // loop back to waiting, where a stop signal is still seen.
    const int listenFlags = fcntl(0, F_GETFL);
    if (listenFlags < 0 || fcntl(0, F_SETFL, listenFlags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "listening socket");

    FCGX_Request request;
    if (FCGX_InitRequest(&request, 0, 0) != 0)
        throw std::runtime_error("FastCGI request initialisation failed");

    // A kept-open connection carries the next request itself; otherwise it comes on the listener.
    while (stopSignals.waitReadable(request.ipcFd >= 0 ? request.ipcFd : request.listen_sock)) {
        const int accepted = FCGX_Accept_r(&request);
        if (accepted == -EAGAIN || accepted == -EWOULDBLOCK || accepted == -EINTR)
            continue;
        if (accepted < 0)
            throw std::system_error(-accepted, std::generic_category(), "accepting a request");
        {
            fcgi_streambuf buffer(request.out);
            std::ostream out(&buffer);
            StatusPage(out).response();
        }
        FCGX_Finish_r(&request);
    }
    FCGX_Free(&request, 1);
}

}  // namespace

int main()
{
    if (smc_open(nullptr) != ERROR_NONE) {
        std::cerr << "cannot open bus driver!" << std::endl;
        return 1;
    }
    // A failure of the FastCGI layer ends the service with status 1 so that whoever started it
    // sees the failure.
    try {
        serveRequests();
    } catch (const std::exception &e) {
        std::cerr << "exception: " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "unknown exception!" << std::endl;
        return 1;
    }
    return 0;
}
