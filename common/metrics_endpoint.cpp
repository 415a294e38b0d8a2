// SPDX-License-Identifier: MIT
#include "metrics_endpoint.hpp"

#include <signal.h>
#include <time.h>

#include <csignal>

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
    ExposerEndpoint(const std::string &_address, Collector _collect)
        : collectable(std::make_shared<ProgramCollectable>(std::move(_collect))), exposer(startBlocked(_address))
    {
        exposer->RegisterCollectable(collectable);
    }
    // The exposer stops its threads before the collectable (and what it reads) goes away.
    ~ExposerEndpoint() override { exposer.reset(); }

private:
    std::shared_ptr<ProgramCollectable> collectable;
    std::unique_ptr<prometheus::Exposer> exposer;

    // Threads inherit the mask of the thread that makes them.
    static std::unique_ptr<prometheus::Exposer> startBlocked(const std::string &_address)
    {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            std::signal(SIGPIPE, SIG_DFL);
            auto exposer = std::make_unique<prometheus::Exposer>(_address, 1);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            awaitSigpipeIgnored();
            return exposer;
        } catch (const std::exception &e) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw std::runtime_error("cannot serve metrics on " + _address + ": " + e.what());
        }
    }

    // civetweb's master thread sets SIGPIPE to SIG_IGN for the whole process as it starts, in
    // its own time. A program that handles SIGPIPE itself (feedsink stops on it) installs its
    // handler once serve() has returned, so serve() waits until civetweb has done so; a
    // civetweb that never does costs a second here.
    static void awaitSigpipeIgnored()
    {
        for (int tries = 0; tries < 200; ++tries) {
            struct sigaction current {};
            if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                return;
            const timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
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
    return std::make_unique<ExposerEndpoint>(listen, std::move(_collect));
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
