// SPDX-License-Identifier: MIT
// What it costs feedsink's receive loop to end a data file, measured on feedsink's own file
// code: blocks are written at a given pace for a file's length, then the file is ended the
// way a rotation ends it. The receive loop is held up for as long as the rotation takes (the
// close, the hand-over to the finisher, which syncs the file and creates its ".done" marker
// in the background, and the opening of the next file), so the time of each rotation is the
// figure; a plain close of the same amount of data is the reference.
//
//   bench_filesync DIR SIZE RATE SECONDS FILES
//       SIZE-byte blocks, RATE blocks a second (0: as fast as they can be written),
//       FILES files of SECONDS each, in DIR (which must be on the disk under test);
//       prints "MB_per_file rotation_ms_median rotation_ms_max plain_close_ms_median"
#include "feedsink.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration _d) { return std::chrono::duration<double, std::milli>(_d).count(); }

double median(std::vector<double> _values)
{
    std::sort(_values.begin(), _values.end());
    return _values[_values.size() / 2];
}

// Writes blocks for one file's length at the pace; returns the bytes written.
template <typename Write>
uint64_t writeForAWhile(const std::string &_block, double _rate, double _seconds, Write _write)
{
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_seconds));
    uint64_t written = 0;
    for (uint64_t n = 0;; ++n) {
        const auto due = _rate > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(static_cast<double>(n) / _rate))
                                   : Clock::now();
        if (due >= end)
            return written;
        std::this_thread::sleep_until(due);
        _write(_block);
        written += _block.size();
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_filesync DIR SIZE RATE SECONDS FILES\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const std::string block(std::strtoull(argv[2], nullptr, 10), '\x5a');
    const double rate = std::atof(argv[3]);
    const int fileSeconds = std::atoi(argv[4]);
    const int fileCount = std::atoi(argv[5]);

    // The file messages go nowhere: only the figures are printed.
    std::ostringstream discarded;
    std::streambuf *const realOut = std::cout.rdbuf(discarded.rdbuf());

    std::vector<double> rotations;
    uint64_t bytesPerFile = 0;
    {
        DataFiles files(FileSettings{dir, fileSeconds, -1, 1, 1});
        time_t now = 1600000000;
        files.start(now);
        for (int i = 0; i < fileCount; ++i) {
            bytesPerFile = writeForAWhile(block, rate, fileSeconds, [&](const std::string &_block) {
                files.write(_block.data(), _block.size());
                files.rotate(now);
            });
            now += fileSeconds;
            const auto before = Clock::now();
            files.rotate(now);
            rotations.push_back(milliseconds(Clock::now() - before));
        }
        files.finish();
    }

    std::vector<double> plainCloses;
    for (int i = 0; i < fileCount; ++i) {
        std::ofstream plain(dir + "plain" + std::to_string(i), std::ios::out | std::ios::binary);
        writeForAWhile(block, rate, fileSeconds,
                       [&](const std::string &_block) { plain.write(_block.data(), static_cast<std::streamsize>(_block.size())); });
        const auto before = Clock::now();
        plain.close();
        plainCloses.push_back(milliseconds(Clock::now() - before));
    }

    std::cout.rdbuf(realOut);
    std::printf("%.1f %.2f %.2f %.3f\n", static_cast<double>(bytesPerFile) / 1e6, median(rotations),
                *std::max_element(rotations.begin(), rotations.end()), median(plainCloses));
    return 0;
}
