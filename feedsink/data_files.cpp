// SPDX-License-Identifier: MIT
#include "data_files.hpp"
#include "file_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace {

// A data file is never reopened: a receiver restarted within the second that named the last
// file would otherwise append to a file whose marker already says it is complete. When the
// name or its marker exists, the file is "<name without .bin>_<n>.bin" with the smallest n
// from 1 that frees both names. O_EXCL makes the claim hold against a second receiver
// writing into the same directory. The file gets 0666 less the umask, as any file a stream
// creates. Returns the descriptor, or -1 with errno set; `_created` gets the name claimed (or
// the one that failed).
int createUniqueDataFile(const std::string &_name, std::string &_created)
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

// Writes all of a block, or fails with errno set and `_written` telling how much of it
// reached the file.
bool writeWholeBlock(int _fd, const void *_data, size_t _size, size_t &_written)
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

void closeDescriptor(int &_fd)
{
    if (_fd >= 0)
        close(_fd);
    _fd = -1;
}

}  // namespace

DataFiles::DataFiles(const FileSettings &_settings) : settings(_settings) {}

DataFiles::~DataFiles()
{
    closeDescriptor(fileDescriptor);
    closeDescriptor(brokenFile.syncDescriptor);
}

void DataFiles::start(int64_t _now)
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

void DataFiles::write(const void *_data, size_t _size)
{
    if (state == State::Closed)
        return;
    const bool retrying = state == State::Broken;
    if (retrying && !openNewFile(true)) {
        ++brokenFile.blocksNotWritten;
        ++lostBlocks;
        return;
    }
    if (state == State::NotCreated) {
        ++blocksNotWritten;
        ++lostBlocks;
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

void DataFiles::rotate(int64_t _now)
{
    rawtime_now = _now;
    const int64_t seconds = rawtime_now - rawtime_old;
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

void DataFiles::printFinished()
{
    for (const auto &line : finisher.takeLines())
        (line.toError ? std::cerr : std::cout) << line.text << '\n';
}

void DataFiles::waitForFinishedFiles()
{
    finisher.waitUntilIdle();
    printFinished();
}

void DataFiles::finish()
{
    if (state == State::Broken)
        handOverBrokenFile();
    else if (!currentName.empty())
        endFile();
    currentName.clear();
    state = State::Closed;
    waitForFinishedFiles();
}

// Creates the next data file. A retry after a failed write is announced only once a
// block is in it, and a failed retry says nothing: a spell of failures gives one error
// line, not one per block.
bool DataFiles::openNewFile(bool _retry)
{
    blocksNotWritten = 0;
    fileHasData = false;
    errno = 0;
    fileDescriptor = createUniqueDataFile(getPath(rawtime_now, settings.newFilePath), currentName);
    if (fileDescriptor < 0) {
        if (_retry)
            return false;
        std::cerr << writeFailureLine(currentName) << '\n';
        state = State::NotCreated;
        return true;
    }
    state = State::Writing;
    currentCreated = rawtime_now;
    if (!_retry)
        announceFile();
    return true;
}

void DataFiles::announceFile()
{
    handOverBrokenFile();
    spellReported = false;
    ++createdFiles;
    std::cout << "writing to file " << currentName << "...\n";
}

// The file is cut back to its last whole block and kept, without a marker, until a
// block finds a file again, so its line can say how many blocks went nowhere.
void DataFiles::writeFailed(size_t _partial, bool _retrying)
{
    const std::string failure = writeFailureLine(currentName);
    struct stat64 st {};
    if (_partial > 0 && fstat64(fileDescriptor, &st) == 0) {
        [[maybe_unused]] const int ignored = ftruncate64(fileDescriptor, st.st_size - static_cast<off64_t>(_partial));
    }
    if (_retrying && !fileHasData) {
        // Never announced: it goes again, and the block counts against the broken file.
        unlink(currentName.c_str());
        closeDescriptor(fileDescriptor);
        ++brokenFile.blocksNotWritten;
        ++lostBlocks;
        currentCreated = 0;
        state = State::Broken;
        return;
    }
    if (!spellReported)
        std::cerr << failure << '\n';
    spellReported = true;
    handOverBrokenFile();
    brokenFile = {currentName, fileDescriptor, true, true, 1, false};
    ++lostBlocks;
    fileDescriptor = -1;
    currentCreated = 0;
    state = State::Broken;
}

void DataFiles::handOverBrokenFile()
{
    if (brokenFile.syncDescriptor < 0)
        return;
    finisher.add(brokenFile);
    brokenFile = EndedFile{};
}

// The sync and the marker are the finisher's, which also closes the file.
void DataFiles::endFile()
{
    finisher.add({currentName, fileDescriptor, state == State::Writing, false, blocksNotWritten,
                  settings.createDoneFile != 0});
    fileDescriptor = -1;
    currentCreated = 0;
    state = State::Closed;
}
