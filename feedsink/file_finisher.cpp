// SPDX-License-Identifier: MIT
#include "file_finisher.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string doneMarkerName(const std::string &_dataFileName)
{
    // Drops the last three characters and appends "done", so "/data/x.bin" becomes "/data/x.done".
    return _dataFileName.substr(0, _dataFileName.size() - 3) + "done";
}

std::string writeFailureLine(const std::string &_name)
{
    // errno is copied first, before building the string, because the string work could change
    // errno.
    const int error = errno;
    return "error: cannot write " + _name + ": " + (error != 0 ? std::strerror(error) : "unknown error");
}

namespace {

// The directory that holds `_fileName`, for syncing its entries.
std::string directoryOf(const std::string &_fileName)
{
    // Examples: "a/b.done" gives "a", "/b.done" gives "/", and "b.done" gives ".".
    const size_t slash = _fileName.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : _fileName.substr(0, slash);
}

// "1 block", "2 blocks".
std::string blockCount(uint64_t _blocks)
{
    return std::to_string(_blocks) + (_blocks == 1 ? " block" : " blocks");
}

// False when the marker is not (or not durably) there.
bool createDoneMarker(const std::string &_dataFileName, std::vector<FinishedLine> &_out)
{
    const std::string marker = doneMarkerName(_dataFileName);
    // Cleared so that a failure line reports only what the calls below set.
    errno = 0;
    // Without O_TRUNC or O_EXCL, an existing marker is opened as it is.
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        _out.push_back({true, writeFailureLine(marker)});
        return false;
    }
    close(fd);
    // Syncing the directory makes the new marker's entry durable. A directory that cannot be
    // opened counts as not synced.
    const int directory = open(directoryOf(marker).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = directory >= 0 && fsync(directory) == 0;
    if (!synced)
        _out.push_back({true, writeFailureLine(directoryOf(marker))});
    if (directory >= 0)
        close(directory);
    return synced;
}

// `_complete`: the file is on the disk whole (and marked when markers are on).
std::vector<FinishedLine> finishFile(const EndedFile &_file, bool &_complete)
{
    _complete = false;
    std::vector<FinishedLine> out;
    // A file never created has no descriptor to sync or close. It gets one "lost" line and stays
    // incomplete.
    if (!_file.created) {
        out.push_back({false, "lost " + blockCount(_file.blocksNotWritten) + ": " + _file.name +
                                  " could not be created"});
        return out;
    }
    bool failed = _file.failed;
    errno = 0;
    // A file already marked as failed is not synced; it is only closed and reported.
    if (!failed && fsync(_file.syncDescriptor) != 0) {
        out.push_back({true, writeFailureLine(_file.name)});
        failed = true;
    }
    // Closed in every case where the file was created, because the ended file hands over ownership
    // of the descriptor.
    close(_file.syncDescriptor);
    // A file that lost data must not be announced as complete.
    if (failed) {
        out.push_back({false, "lost data: " + _file.name + " is incomplete"});
        if (_file.blocksNotWritten > 0)
            out.push_back({false, "lost " + blockCount(_file.blocksNotWritten) + ": not written after " + _file.name});
        return out;
    }
    out.push_back({false, "finished writing" + _file.name});
    // Complete when markers are off. Otherwise complete only when the marker was created and its
    // directory synced.
    _complete = !_file.createMarker || createDoneMarker(_file.name, out);
    return out;
}

}  // namespace

// The worker thread starts last, in the initialiser list, after the eventfd and the queue exist.
FileFinisher::FileFinisher() : wakeDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), worker([this] { run(); }) {}

FileFinisher::~FileFinisher()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so that the wait predicate in run sees it.
        stopping = true;
    }
    changed.notify_all();
    // run returns only once pending is empty, so every queued file is finished before the join.
    worker.join();
    if (wakeDescriptor >= 0)
        close(wakeDescriptor);
}

void FileFinisher::add(EndedFile _file)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The file being finished still counts here, so at most maxPending files are held at once.
    changed.wait(lock, [this] { return pending.size() < maxPending; });
    pending.push_back(std::move(_file));
    changed.notify_all();
}

void FileFinisher::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return pending.empty(); });
}

FileFinisher::Outcomes FileFinisher::outcomes() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return counted;
}

std::vector<FinishedLine> FileFinisher::takeLines()
{
    std::vector<FinishedLine> taken;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (lines.empty())
            return taken;
        // The eventfd is read outside the lock. Because it is non-blocking, a read that finds the
        // counter at zero fails without waiting.
        taken.swap(lines);
    }
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = read(wakeDescriptor, &count, sizeof count);
    return taken;
}

void FileFinisher::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !pending.empty(); });
        if (pending.empty())
            return;
        // The file is copied so it can be finished without the lock. It stays at the front until
        // it is done, so waitUntilIdle cannot return early.
        const EndedFile file = pending.front();
        lock.unlock();
        bool complete = false;
        std::vector<FinishedLine> finished = finishFile(file, complete);
        lock.lock();
        ++(complete ? counted.complete : counted.lost);
        lines.insert(lines.end(), finished.begin(), finished.end());
        // The file leaves the queue only after its lines are stored, so once the queue is idle
        // every line is ready to take.
        pending.pop_front();
        const uint64_t one = 1;
        // Adds one to the eventfd counter, which keeps the descriptor readable until takeLines
        // reads and resets it.
        [[maybe_unused]] const ssize_t ignored = write(wakeDescriptor, &one, sizeof one);
        changed.notify_all();
    }
}
