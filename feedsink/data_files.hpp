// SPDX-License-Identifier: MIT
// The receiver's data files: creation, rotation by the day and timeout rules, and the
// background finishing that syncs and marks an ended file. Time is passed in, never read here.
#pragma once

#include "file_names.hpp"
#include "loop_counter.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FileSettings {
    std::string newFilePath = "/tmp/";
    int newFileTimeout = -1;  // seconds; above 0 turns the timeout rule on
    int newFileTime = -1;     // seconds after UTC midnight; 0 or more turns the day rule on
    int writeFile = 0;
    int createDoneFile = 0;
};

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

// A data file is never reopened: a receiver restarted within the second that named the last
// file would otherwise append to a file whose marker already says it is complete. When the
// name or its marker exists, the file is "<name without .bin>_<n>.bin" with the smallest n
// from 1 that frees both names. O_EXCL makes the claim hold against a second receiver
// writing into the same directory. The file gets 0666 less the umask, as any file a stream
// creates. Returns the descriptor, or -1 with errno set; `_created` gets the name claimed (or
// the one that failed).
inline int createUniqueDataFile(const std::string &_name, std::string &_created)
{
    const std::string stem = _name.substr(0, _name.size() - 4);
    for (unsigned long suffix = 0;; ++suffix) {
        _created = suffix == 0 ? _name : stem + "_" + std::to_string(suffix) + ".bin";
        struct stat existing {};
        if (lstat(doneMarkerName(_created).c_str(), &existing) == 0)
            continue;
        const int fd = open(_created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_LARGEFILE | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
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

// Writes all of a block, or fails with errno set and `_written` telling how much of it
// reached the file.
inline bool writeWholeBlock(int _fd, const void *_data, size_t _size, size_t &_written)
{
    _written = 0;
    while (_written < _size) {
        const ssize_t n = ::write(_fd, static_cast<const char *>(_data) + _written, _size - _written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        _written += static_cast<size_t>(n);
    }
    return true;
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

    // Files finished complete (synced, and marked when markers are on) and files that lost
    // data, so far; read by the metrics endpoint as well.
    struct Outcomes {
        uint64_t complete = 0;
        uint64_t lost = 0;
    };
    Outcomes outcomes() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return counted;
    }

private:
    const int wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<EndedFile> pending;  // the front one is being finished
    std::vector<FinishedLine> lines;
    Outcomes counted;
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
            bool complete = false;
            std::vector<FinishedLine> finished = finish(file, complete);
            lock.lock();
            ++(complete ? counted.complete : counted.lost);
            lines.insert(lines.end(), finished.begin(), finished.end());
            pending.pop_front();
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = write(wakeDescriptor, &one, sizeof one);
            changed.notify_all();
        }
    }

    static std::vector<FinishedLine> finish(const EndedFile &_file, bool &_complete)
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
        _complete = !_file.createMarker || createDoneMarker(_file.name, out);
        return out;
    }

    // False when the marker is not (or not durably) there.
    static bool createDoneMarker(const std::string &_dataFileName, std::vector<FinishedLine> &_out)
    {
        const std::string marker = doneMarkerName(_dataFileName);
        errno = 0;
        const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            _out.push_back({true, writeFailureLine(marker)});
            return false;
        }
        close(fd);
        const int directory = open(directoryOf(marker).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = directory >= 0 && fsync(directory) == 0;
        if (!synced)
            _out.push_back({true, writeFailureLine(directoryOf(marker))});
        if (directory >= 0)
            close(directory);
        return synced;
    }
};

// Appends blocks to the current data file and ends it by the day rule, the timeout rule or
// both. A file ends only when a block arrives, and the block that makes a rule due still
// goes into the ending file.
//
// Each block goes to the system in one write, unbuffered, so a block is either wholly in the
// file or counted as lost, and what the receiver has handled is in the file even if it is
// killed. A file that cannot be created loses the blocks of its period. A block that cannot
// be written (a full disk, a file size limit) ends its file as incomplete, cut back to its
// last whole block, and the next block starts a new file: a short spell of a full disk costs
// only the blocks it hit. While the spell lasts, each block tries a file of its own; those
// that fail are removed again and counted against the file before them.
//
// An ended file is handed to the finisher, which syncs it and creates its marker while the
// next file is already being written. The lines saying what became of it ("finished
// writing...", "lost ...") are printed by `printFinished`, which the owner calls from the
// thread that prints everything else; `finish` waits for every file to be done.
class DataFiles {
public:
    explicit DataFiles(const FileSettings &_settings) : settings(_settings) {}
    ~DataFiles()
    {
        closeDescriptor(fileDescriptor);
        closeDescriptor(brokenFile.syncDescriptor);
    }
    DataFiles(const DataFiles &) = delete;
    DataFiles &operator=(const DataFiles &) = delete;

    const FileSettings settings;
    std::string currentFileName;
    int64_t rawtime_now = 0;
    int64_t rawtime_old = 0;  // start of the current timeout period
    int64_t rawtime_end = 0;  // end of the current day file (0: day rule off)
    long long seconds = 0;    // from rawtime_old to rawtime_now
    // Also read by the metrics endpoint, from its own thread.
    LoopCounter filesCreated;
    LoopCounter blocksLost;  // blocks that went into no file (each in a "lost ..." line)
    // When the file being written was created (wall seconds); 0 while none is.
    std::atomic<int64_t> currentFileCreated{0};

    FileFinisher::Outcomes fileOutcomes() const { return finisher.outcomes(); }

    void start(int64_t _now)
    {
        rawtime_old = rawtime_now = _now;
        if (settings.writeFile)
            openNewFile();
        if (settings.newFileTime >= 0) {
            rawtime_end = getNextDayTime(settings.newFileTime, rawtime_now);
            std::cout << "file will end at " << getTimeString(rawtime_end) << '\n';
        } else {
            rawtime_end = 0;
        }
    }

    void write(const void *_data, size_t _size)
    {
        if (state == State::Closed)
            return;
        const bool retrying = state == State::Broken;
        if (retrying && !openNewFile(true)) {
            ++brokenFile.blocksNotWritten;
            ++blocksLost;
            return;
        }
        if (state == State::NotCreated) {
            ++blocksNotWritten;
            ++blocksLost;
            return;
        }
        size_t written = 0;
        errno = 0;
        if (writeWholeBlock(fileDescriptor, _data, _size, written)) {
            if (retrying)
                announceFile();
            fileHasData = true;
            return;
        }
        writeFailed(written, retrying);
    }

    // Called after each written block with the time of that moment.
    void rotate(int64_t _now)
    {
        rawtime_now = _now;
        seconds = static_cast<long long>(rawtime_now - rawtime_old);
        const bool dayDue = settings.newFileTime >= 0 && rawtime_now > rawtime_end;
        const bool timeoutDue = settings.newFileTimeout > 0 && seconds >= settings.newFileTimeout;
        if (!dayDue && !timeoutDue)
            return;
        // After a gap of more than a day, move to the first end still ahead: stepping one
        // day per block would end a file with every block until the clock is caught up.
        while (dayDue && rawtime_now > rawtime_end)
            rawtime_end += oneDay;
        // A broken file has ended already; the next block starts the new one.
        if (state != State::Broken) {
            endFile();
            openNewFile();
        }
        if (timeoutDue)
            rawtime_old = rawtime_now;
    }

    // Prints what became of the files the finisher has done with since the last call.
    void printFinished()
    {
        for (const auto &line : finisher.takeLines())
            (line.toError ? std::cerr : std::cout) << line.text << '\n';
    }

    // Waits until every ended file is synced and marked, then prints what became of them.
    void waitForFinishedFiles()
    {
        finisher.waitUntilIdle();
        printFinished();
    }

    // Readable once there is something for `printFinished`.
    int finishedFilesDescriptor() const { return finisher.readyDescriptor(); }

    // Orderly end: the open file is closed, synced and marked as done, after every file
    // ended before it.
    void finish()
    {
        if (state == State::Broken)
            handOverBrokenFile();
        else if (!currentFileName.empty())
            endFile();
        currentFileName.clear();
        state = State::Closed;
        waitForFinishedFiles();
    }

private:
    enum class State { Closed, Writing, NotCreated, Broken };

    State state = State::Closed;
    int fileDescriptor = -1;
    bool fileHasData = false;
    uint64_t blocksNotWritten = 0;  // blocks meant for a file that could not be created
    bool spellReported = false;     // the error line of the current spell of failures is out
    EndedFile brokenFile;           // the file a failed write ended, until a block is written again
    FileFinisher finisher;

    // Creates the next data file. A retry after a failed write is announced only once a
    // block is in it, and a failed retry says nothing: a spell of failures gives one error
    // line, not one per block.
    bool openNewFile(bool _retry = false)
    {
        blocksNotWritten = 0;
        fileHasData = false;
        errno = 0;
        fileDescriptor = createUniqueDataFile(getPath(rawtime_now, settings.newFilePath), currentFileName);
        if (fileDescriptor < 0) {
            if (_retry)
                return false;
            std::cerr << writeFailureLine(currentFileName) << '\n';
            state = State::NotCreated;
            return true;
        }
        state = State::Writing;
        currentFileCreated = rawtime_now;
        if (!_retry)
            announceFile();
        return true;
    }

    void announceFile()
    {
        handOverBrokenFile();
        spellReported = false;
        ++filesCreated;
        std::cout << "writing to file " << currentFileName << "...\n";
    }

    // The file is cut back to its last whole block and kept, without a marker, until a
    // block finds a file again, so its line can say how many blocks went nowhere.
    void writeFailed(size_t _partial, bool _retrying)
    {
        const std::string failure = writeFailureLine(currentFileName);
        struct stat64 st {};
        if (_partial > 0 && fstat64(fileDescriptor, &st) == 0) {
            [[maybe_unused]] const int ignored = ftruncate64(fileDescriptor, st.st_size - static_cast<off64_t>(_partial));
        }
        if (_retrying && !fileHasData) {
            // Never announced: it goes again, and the block counts against the broken file.
            unlink(currentFileName.c_str());
            closeDescriptor(fileDescriptor);
            ++brokenFile.blocksNotWritten;
            ++blocksLost;
            currentFileCreated = 0;
            state = State::Broken;
            return;
        }
        if (!spellReported)
            std::cerr << failure << '\n';
        spellReported = true;
        handOverBrokenFile();
        brokenFile = {currentFileName, fileDescriptor, true, true, 1, false};
        ++blocksLost;
        fileDescriptor = -1;
        currentFileCreated = 0;
        state = State::Broken;
    }

    void handOverBrokenFile()
    {
        if (brokenFile.syncDescriptor < 0)
            return;
        finisher.add(brokenFile);
        brokenFile = EndedFile{};
    }

    // The sync and the marker are the finisher's, which also closes the file.
    void endFile()
    {
        finisher.add({currentFileName, fileDescriptor, state == State::Writing, false, blocksNotWritten,
                      settings.createDoneFile != 0});
        fileDescriptor = -1;
        currentFileCreated = 0;
        state = State::Closed;
    }

    static void closeDescriptor(int &_fd)
    {
        if (_fd >= 0)
            close(_fd);
        _fd = -1;
    }
};
