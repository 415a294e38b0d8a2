// SPDX-License-Identifier: MIT
// The data-path programs' Prometheus endpoint: /metrics over HTTP, served by prometheus-cpp's
// pull exposer on threads of its own. The programs describe what they count in the plain
// structures below; nothing of the client library shows outside metrics_endpoint.cpp, so a
// build without it (the armel root has no prometheus-cpp) only loses the endpoint itself.
#pragma once

#include <boost/program_options.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

enum class Kind { Counter, Gauge };

struct Sample {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};

struct Family {
    std::string name;
    std::string help;
    Kind kind = Kind::Gauge;
    std::vector<Sample> samples;
};

inline Family counter(std::string _name, std::string _help, double _value)
{
    return {std::move(_name), std::move(_help), Kind::Counter, {{{}, _value}}};
}

inline Family gauge(std::string _name, std::string _help, double _value)
{
    return {std::move(_name), std::move(_help), Kind::Gauge, {{{}, _value}}};
}

// The "_info" convention: a gauge that is always 1 and says what it says in its labels.
inline Family info(std::string _name, std::string _help, std::vector<std::pair<std::string, std::string>> _labels)
{
    return {std::move(_name), std::move(_help), Kind::Gauge, {{std::move(_labels), 1}}};
}

using Collector = std::function<std::vector<Family>()>;

class Endpoint {
public:
    virtual ~Endpoint() = default;
};

// False when the build has no Prometheus client library.
bool available();

// Serves what `_collect` returns at http://ADDRESS:PORT/metrics until the endpoint goes away.
// `_collect` runs on the endpoint's threads, once per scrape, so whatever it reads must be
// safe to read from another thread. The threads start with every signal blocked: stop
// signals stay the main thread's, and a scraper that hangs up early gets no SIGPIPE across
// the process. Throws std::runtime_error when the port cannot be bound or the build has no
// client library.
std::unique_ptr<Endpoint> serve(const std::string &_address, int _port, Collector _collect);

// The port option's notifier: 0 (no endpoint) or a TCP port.
inline void checkMetricsPort(int _port)
{
    namespace po = boost::program_options;
    if (_port < 0 || _port > 65535) {
        po::invalid_option_value error(std::to_string(_port));
        error.set_option_name("metrics-port");
        error.set_prefix(po::command_line_style::allow_long);
        throw error;
    }
}

}  // namespace metrics
