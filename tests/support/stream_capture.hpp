// SPDX-License-Identifier: MIT
// Redirects std::cout and std::cerr into strings for the lifetime of the object, and sets
// the global verbosity, restoring both afterwards.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "testdatavalidator.hpp"

class StreamCapture {
public:
    explicit StreamCapture(int _verbose = 0)
        : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())), oldVerbose_(verbose)
    {
        verbose = _verbose;
    }
    ~StreamCapture()
    {
        std::cout.rdbuf(oldOut_);
        std::cerr.rdbuf(oldErr_);
        verbose = oldVerbose_;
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
    int oldVerbose_;
};
