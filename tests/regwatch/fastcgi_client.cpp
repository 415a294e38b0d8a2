// SPDX-License-Identifier: MIT
#include "fastcgi_client.hpp"
#include "run_process.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace regwatchtest {
namespace {

// These are the record type numbers of the FastCGI protocol. Only these types are sent or
// recognised by this client.
enum : uint8_t {
    BEGIN_REQUEST = 1,
    END_REQUEST = 3,
    PARAMS = 4,
    STDIN = 5,
    STDOUT = 6,
    STDERR = 7,
};
// Every record on a connection carries this request ID, since each client object sends just one
// request.
constexpr uint16_t requestId = 1;
// This is FastCGI's Responder role, the one a web server uses to ask for a page.
constexpr uint8_t roleResponder = 1;

// A length below 128 takes one byte. Anything larger takes four bytes in big-endian order with the
// top bit set; for example, 300 becomes 0x80 0x00 0x01 0x2C.
void appendLength(std::string &to, size_t length)
{
    if (length < 128) {
        to += static_cast<char>(length);
        return;
    }
    for (int shift : {24, 16, 8, 0})
        to += static_cast<char>(((length >> shift) & 0xff) | (shift == 24 ? 0x80 : 0));
}

}  // namespace

FastcgiClient::FastcgiClient(const std::string &socketPath)
{
    // With SOCK_CLOEXEC, this client descriptor is not inherited by programs the test starts
    // through exec.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size − 1 bytes into the zeroed address always leaves a terminating NUL. A
    // longer path is cut short, and the connect call then reaches a different name.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // errno is saved first because close() may overwrite it before the exception is built.
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "connect " + socketPath);
    }
}

FastcgiClient::~FastcgiClient()
{
    close(fd_);
}

void FastcgiClient::sendRecord(uint8_t type, const std::string &content)
{
    // The 8-byte header holds version 1, the type, the request ID split into high and low bytes,
    // the content length split the same way, a padding length of 0 and one reserved byte.
    std::string record{1, static_cast<char>(type), 0, static_cast<char>(requestId),
                       static_cast<char>(content.size() >> 8), static_cast<char>(content.size() & 0xff),
                       0, 0};
    record += content;
    // send() may accept only part of the buffer, so the loop continues from the first unsent byte.
    for (size_t sent = 0; sent < record.size();) {
        // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE, which is thrown,
        // instead of killing the test with SIGPIPE.
        const ssize_t n = send(fd_, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "send");
        sent += static_cast<size_t>(n);
    }
}

void FastcgiClient::beginRequest()
{
    // The body holds role 1 as a big-endian 16-bit number, flags 0 (so keep-alive is not
    // requested) and five reserved zero bytes.
    sendRecord(BEGIN_REQUEST, std::string{0, static_cast<char>(roleResponder), 0, 0, 0, 0, 0, 0});
}

void FastcgiClient::params(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string content;
    for (const auto &[name, value] : pairs) {
        appendLength(content, name.size());
        appendLength(content, value.size());
        content += name + value;
    }
    sendRecord(PARAMS, content);
}

void FastcgiClient::endParams()
{
    // An empty PARAMS record marks the end of the parameter stream. The responder needs it before
    // it answers.
    sendRecord(PARAMS, {});
}

void FastcgiClient::input(const std::string &data)
{
    sendRecord(STDIN, data);
}

FastcgiResponse FastcgiClient::readResponse(int timeoutMs)
{
    FastcgiResponse response;
    std::string buffer;
    const long long deadline = testsupport::monotonicMs() + timeoutMs;
    for (;;) {
        // Each pass takes one complete record from the front of the buffer. The total size
        // includes the padding given in byte 6; for example, content length 13 with padding 3
        // makes 24 bytes. A partial record waits for more input.
        while (buffer.size() >= 8) {
            const auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer[i]); };
            const size_t contentLength = (byte(4) << 8) | byte(5);
            const size_t total = 8 + contentLength + byte(6);
            if (buffer.size() < total)
                break;
            const std::string content = buffer.substr(8, contentLength);
            switch (byte(1)) {
            case STDOUT: response.out += content; break;
            case STDERR: response.err += content; break;
            case END_REQUEST:
                response.ended = true;
                // The application status is the first four content bytes, in big-endian order. The
                // function returns at this point, so anything received after END_REQUEST is
                // ignored.
                response.appStatus = (uint32_t(uint8_t(content[0])) << 24) | (uint32_t(uint8_t(content[1])) << 16) |
                                     (uint32_t(uint8_t(content[2])) << 8) | uint8_t(content[3]);
                response.protocolStatus = static_cast<uint8_t>(content[4]);
                return response;
            default: break;
            }
            buffer.erase(0, total);
        }
        pollfd wait{fd_, POLLIN, 0};
        const long long left = deadline - testsupport::monotonicMs();
        // The deadline covers the whole response, not each individual read. Both a poll timeout
        // and a poll error are reported as "no answer in time".
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0)
            throw std::runtime_error("no FastCGI answer in time");
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        // End of file or a read error returns whatever has been collected so far, with "ended"
        // still false.
        if (n <= 0)
            return response;  // connection closed before the end of the request
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

FastcgiResponse FastcgiClient::request(const std::string &socketPath,
                                       const std::vector<std::pair<std::string, std::string>> &params,
                                       const std::string &body)
{
    FastcgiClient client(socketPath);
    client.beginRequest();
    client.params(params);
    client.endParams();
    if (!body.empty())
        client.input(body);
    // The empty STDIN record is always sent, even when there is no body, because it tells the
    // responder that the input is complete.
    client.input({});
    return client.readResponse();
}

}  // namespace regwatchtest
