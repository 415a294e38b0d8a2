// SPDX-License-Identifier: MIT
#include "metrics_endpoint.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#ifdef DAQ_HAVE_PROMETHEUS_CPP
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#endif

namespace metrics {

#ifdef DAQ_HAVE_PROMETHEUS_CPP

namespace {

prometheus::MetricFamily toPrometheus(const Family &_family)
{
    prometheus::MetricFamily out;
    out.name = _family.name;
    out.help = _family.help;
    out.type = _family.kind == Kind::Counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
    for (const Sample &sample : _family.samples) {
        prometheus::ClientMetric metric;
        for (const auto &[name, value] : sample.labels)
            metric.label.push_back({name, value});
        if (_family.kind == Kind::Counter)
            metric.counter.value = sample.value;
        else
            metric.gauge.value = sample.value;
        out.metric.push_back(std::move(metric));
    }
    return out;
}

class ProgramCollectable : public prometheus::Collectable {
public:
    explicit ProgramCollectable(Collector _collect) : collect(std::move(_collect)) {}

    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<prometheus::MetricFamily> families;
        for (const Family &family : collect())
            families.push_back(toPrometheus(family));
        return families;
    }

private:
    Collector collect;
};

class ExposerEndpoint : public Endpoint {
public:
    ExposerEndpoint(const std::string &_address, const std::string &_host, Collector _collect)
        : collectable(std::make_shared<ProgramCollectable>(std::move(_collect))), exposer(startBlocked(_address, _host))
    {
        exposer->RegisterCollectable(collectable);
    }
    // The exposer stops its threads before the collectable (and what it reads) goes away.
    ~ExposerEndpoint() override { exposer.reset(); }

private:
    std::shared_ptr<ProgramCollectable> collectable;
    std::unique_ptr<prometheus::Exposer> exposer;

    // Threads inherit the mask of the thread that makes them.
    static std::unique_ptr<prometheus::Exposer> startBlocked(const std::string &_address, const std::string &_host)
    {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            auto exposer = std::make_unique<prometheus::Exposer>(_address, 1);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            awaitThreadsRunning(*exposer, _host);
            return exposer;
        } catch (const std::exception &e) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw std::runtime_error("cannot serve metrics on " + _address + ": " + e.what());
        }
    }

    // civetweb sets SIGPIPE to SIG_IGN for the whole process, once as it starts and again from
    // its threads as they start, in their own time. A program that handles SIGPIPE itself
    // (feedsink stops on it) installs its handler once serve() has returned, so serve() waits
    // until both of civetweb's threads are in their loops: the master has taken a connection
    // and a worker has answered it (a path without a handler, so no collection runs for it).
    static void awaitThreadsRunning(const prometheus::Exposer &_exposer, const std::string &_host)
    {
        const std::vector<int> ports = _exposer.GetListeningPorts();
        if (ports.empty())
            return;
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        const std::string host = _host == "0.0.0.0" ? "127.0.0.1" : _host == "::" ? "::1" : _host;
        if (getaddrinfo(host.c_str(), std::to_string(ports.front()).c_str(), &hints, &found) != 0)
            return;
        const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval patience{10, 0};
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) == 0 &&
            connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            const std::string request = "GET /- HTTP/1.0\r\n\r\n";
            char answer[512];
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                while (recv(fd, answer, sizeof answer, 0) > 0) {
                }
        }
        if (fd >= 0)
            close(fd);
        freeaddrinfo(found);
    }
};

}  // namespace

bool available()
{
    return true;
}

std::unique_ptr<Endpoint> serve(const std::string &_address, int _port, Collector _collect)
{
    // civetweb takes IPv6 addresses in brackets
    const bool ipv6 = _address.find(':') != std::string::npos;
    const std::string listen = (ipv6 ? "[" + _address + "]" : _address) + ":" + std::to_string(_port);
    return std::make_unique<ExposerEndpoint>(listen, _address, std::move(_collect));
}

#else

bool available()
{
    return false;
}

std::unique_ptr<Endpoint> serve(const std::string &_address, int _port, Collector)
{
    throw std::runtime_error("cannot serve metrics on " + _address + ":" + std::to_string(_port) +
                             ": this build has no metrics endpoint (built without prometheus-cpp)");
}

#endif

}  // namespace metrics
