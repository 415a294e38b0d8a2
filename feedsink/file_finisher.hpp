// SPDX-License-Identifier: MIT
// The background finishing of the receiver's data files: an ended file is synced, then its
// marker created and the directory synced, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The marker of a data file: its name with "done" in place of the final "bin".
std::string doneMarkerName(const std::string &_dataFileName);

// "error: cannot write <name>: <reason>", the reason taken from errno.
std::string writeFailureLine(const std::string &_name);

// A data file whose writing has ended, on its way to the disk and its marker.
struct EndedFile {
    std::string name;
    int syncDescriptor = -1;  // owned from here on; -1 when the file was never created
    bool created = false;
    bool failed = false;  // data were lost before the end: no sync, no marker
    // Not created: the blocks meant for it. Failed: the blocks that found no file after it.
    uint64_t blocksNotWritten = 0;
    bool createMarker = false;
};

// One line about an ended file, for standard output or standard error.
struct FinishedLine {
    bool toError;
    std::string text;
};

// Makes ended data files durable on a thread of its own, so that syncing a file of several
// hundred megabytes does not hold up the receive loop (ZeroMQ holds only so many blocks,
// a fraction of a second at line rate). Files are finished one at a time in the order they
// ended, so markers appear in file order. For each file: sync the data, create the marker,
// sync the directory; a marker never stands beside data that are not on the disk.
//
// The thread writes to no stream: the receive loop prints standard output, and lines from two
// threads would interleave. What became of each file is kept as lines, in file order, for the
// owner to print; `readyDescriptor` becomes readable when there are some, so a receiver that
// waits for blocks can wake up and print them.
//
// When files end faster than they can be synced (more than `maxPending` unfinished), handing
// over the next one waits: the disk is then slower than the stream, and queueing without
// bound would only defer the loss.
class FileFinisher {
public:
    static constexpr size_t maxPending = 4;

    FileFinisher();
    ~FileFinisher();
    FileFinisher(const FileFinisher &) = delete;
    FileFinisher &operator=(const FileFinisher &) = delete;

    void add(EndedFile _file);

    // Returns once every file handed over is finished.
    void waitUntilIdle();

    std::vector<FinishedLine> takeLines();

    int readyDescriptor() const { return wakeDescriptor; }

    // Files finished complete (synced, and marked when markers are on) and files that lost
    // data, so far; read by the metrics endpoint as well.
    struct Outcomes {
        uint64_t complete = 0;
        uint64_t lost = 0;
    };
    Outcomes outcomes() const;

private:
    const int wakeDescriptor;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<EndedFile> pending;  // the front one is being finished
    std::vector<FinishedLine> lines;
    Outcomes counted;
    bool stopping = false;
    std::thread worker;  // last: starts once the members above exist

    void run();
};
