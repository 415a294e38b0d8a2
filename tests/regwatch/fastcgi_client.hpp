// SPDX-License-Identifier: MIT
// A minimal FastCGI client over a Unix socket: enough to send one request record by record
// (so a test can stop half-way) and collect the responder's output streams.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace regwatchtest {

struct FastcgiResponse {
    std::string out;          // FCGI_STDOUT content
    std::string err;          // FCGI_STDERR content
    bool ended = false;       // an FCGI_END_REQUEST arrived
    uint32_t appStatus = 0;
    uint8_t protocolStatus = 0;
};

class FastcgiClient {
public:
    explicit FastcgiClient(const std::string &socketPath);
    ~FastcgiClient();
    FastcgiClient(const FastcgiClient &) = delete;
    FastcgiClient &operator=(const FastcgiClient &) = delete;

    void beginRequest();
    void params(const std::vector<std::pair<std::string, std::string>> &pairs);
    void endParams();
    void input(const std::string &data);  // FCGI_STDIN content; empty ends the stream

    // Reads records until the end of the request or of the connection (timeout in ms).
    FastcgiResponse readResponse(int timeoutMs = 10000);

    // One whole GET-like request with the given parameters.
    static FastcgiResponse request(const std::string &socketPath,
                                   const std::vector<std::pair<std::string, std::string>> &params,
                                   const std::string &body = {});

private:
    void sendRecord(uint8_t type, const std::string &content);
    int fd_ = -1;
};

}  // namespace regwatchtest
