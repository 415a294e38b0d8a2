// SPDX-License-Identifier: MIT
// The background finishing of the receiver's data files: an ended file is synced, then its
// marker created and the directory synced, on a thread of its own.
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The marker of a data file: its name with "done" in place of the final "bin".
inline std::string doneMarkerName(const std::string &_dataFileName)
{
    return _dataFileName.substr(0, _dataFileName.size() - 3) + "done";
}

// The directory that holds `_fileName`, for syncing its entries.
inline std::string directoryOf(const std::string &_fileName)
{
    const size_t slash = _fileName.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : _fileName.substr(0, slash);
}

// "error: cannot write <name>: <reason>", the reason taken from errno.
inline std::string writeFailureLine(const std::string &_name)
{
    const int error = errno;
    return "error: cannot write " + _name + ": " + (error != 0 ? std::strerror(error) : "unknown error");
}

// "1 block", "2 blocks".
inline std::string blockCount(uint64_t _blocks)
{
    return std::to_string(_blocks) + (_blocks == 1 ? " block" : " blocks");
}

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

    FileFinisher() = default;
    ~FileFinisher()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        worker.join();
        if (wakeDescriptor >= 0)
            close(wakeDescriptor);
    }
    FileFinisher(const FileFinisher &) = delete;
    FileFinisher &operator=(const FileFinisher &) = delete;

    void add(EndedFile _file)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return pending.size() < maxPending; });
        pending.push_back(std::move(_file));
        changed.notify_all();
    }

    // Returns once every file handed over is finished.
    void waitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return pending.empty(); });
    }

    std::vector<FinishedLine> takeLines()
    {
        std::vector<FinishedLine> taken;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (lines.empty())
                return taken;
            taken.swap(lines);
        }
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = read(wakeDescriptor, &count, sizeof count);
        return taken;
    }

    int readyDescriptor() const { return wakeDescriptor; }

private:
    const int wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<EndedFile> pending;  // the front one is being finished
    std::vector<FinishedLine> lines;
    bool stopping = false;
    std::thread worker{[this] { run(); }};  // last: starts once the members above exist

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !pending.empty(); });
            if (pending.empty())
                return;
            const EndedFile file = pending.front();
            lock.unlock();
            std::vector<FinishedLine> finished = finish(file);
            lock.lock();
            lines.insert(lines.end(), finished.begin(), finished.end());
            pending.pop_front();
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = write(wakeDescriptor, &one, sizeof one);
            changed.notify_all();
        }
    }

    static std::vector<FinishedLine> finish(const EndedFile &_file)
    {
        std::vector<FinishedLine> out;
        if (!_file.created) {
            out.push_back({false, "lost " + blockCount(_file.blocksNotWritten) + ": " + _file.name +
                                      " could not be created"});
            return out;
        }
        bool failed = _file.failed;
        errno = 0;
        if (!failed && fsync(_file.syncDescriptor) != 0) {
            out.push_back({true, writeFailureLine(_file.name)});
            failed = true;
        }
        close(_file.syncDescriptor);
        // A file that lost data must not be announced as complete.
        if (failed) {
            out.push_back({false, "lost data: " + _file.name + " is incomplete"});
            if (_file.blocksNotWritten > 0)
                out.push_back({false, "lost " + blockCount(_file.blocksNotWritten) + ": not written after " + _file.name});
            return out;
        }
        out.push_back({false, "finished writing" + _file.name});
        if (_file.createMarker)
            createDoneMarker(_file.name, out);
        return out;
    }

    static void createDoneMarker(const std::string &_dataFileName, std::vector<FinishedLine> &_out)
    {
        const std::string marker = doneMarkerName(_dataFileName);
        errno = 0;
        const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            _out.push_back({true, writeFailureLine(marker)});
            return;
        }
        close(fd);
        const int directory = open(directoryOf(marker).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || fsync(directory) != 0)
            _out.push_back({true, writeFailureLine(directoryOf(marker))});
        if (directory >= 0)
            close(directory);
    }
};
