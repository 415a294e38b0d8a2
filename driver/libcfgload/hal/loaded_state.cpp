// SPDX-License-Identifier: MIT
#include "loaded_state.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace loadedstate {

struct Digest::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(md); }
};

Digest::Digest() : context_(std::make_unique<Context>()) {}
Digest::~Digest() = default;

void Digest::add(const char *data, std::size_t size)
{
    size_ += size;
    if (context_->ok && size > 0)
        context_->ok = EVP_DigestUpdate(context_->md, data, size) == 1;
}

std::string Digest::hex()
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context_->ok || EVP_DigestFinal_ex(context_->md, sum, &length) != 1)
        return {};
    context_->ok = false;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[sum[i] >> 4];
        text += digits[sum[i] & 0xF];
    }
    return text;
}

namespace {

std::string directory()
{
    const char *dir = std::getenv(kDirectoryVariable);
    return dir && *dir ? dir : kDefaultDirectory;
}

// One record a line, "key=value"; a line end inside a path would end the record early.
std::string oneLine(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = '?';
    return text;
}

// The absolute path, so the record still names the file for a reader in another directory.
std::string absolute(const char *path)
{
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) ? resolved : path;
}

bool writeAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void replaceRecord(const std::string &firmware, uint64_t size, const std::string &sha256, bool configured)
{
    // The caller's errno explains the load's own outcome; the record must not change it.
    const int saved = errno;
    const std::string dir = directory();
    // /run is emptied at boot: the first record makes its directory (its parent must exist).
    ::mkdir(dir.c_str(), 0755);
    std::string temporary = dir + "/." + kFileName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0) {
        const std::string text = "firmware=" + oneLine(firmware) + "\nsize=" + std::to_string(size) +
                                 "\nsha256=" + sha256 + "\ntime=" + std::to_string(std::time(nullptr)) +
                                 "\nconfigured=" + (configured ? "1" : "0") + "\n";
        const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text);
        const bool closed = ::close(fd) == 0;
        if (!(written && closed) || ::rename(temporary.c_str(), (dir + "/" + kFileName).c_str()) != 0)
            ::unlink(temporary.c_str());
    }
    errno = saved;
}

}  // namespace

void recordLoad(const char *firmware, Digest &digest, bool configured)
{
    const std::string sha256 = digest.hex();
    replaceRecord(absolute(firmware), digest.size(), sha256, configured);
}

void recordUnconfigured()
{
    replaceRecord("", 0, "", false);
}

}  // namespace loadedstate
