// SPDX-License-Identifier: MIT
// Redirects std::cout and std::cerr into strings for the lifetime of the object, restoring
// both afterwards.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

class StreamCapture {
public:
    StreamCapture() : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())) {}
    ~StreamCapture()
    {
        std::cout.rdbuf(oldOut_);
        std::cerr.rdbuf(oldErr_);
    }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }
    void clear()
    {
        out_.str({});
        err_.str({});
    }

private:
    std::ostringstream out_, err_;
    std::streambuf *oldOut_, *oldErr_;
};
