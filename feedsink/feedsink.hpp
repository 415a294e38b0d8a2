// The receiver's pure parts: event-packet printing and checking, data file naming and
// rotation, and the rate statistics. Time is always passed in, never read here, so the
// rotation rules can be exercised with any clock; main.cpp owns the clock and the socket.
#pragma once

#include "eventformat.hpp"
#include "wall_time.hpp"

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

// ---- event packets ---------------------------------------------------------------------
//
// The block pointers below may be misaligned (ZeroMQ places payloads at any offset), so
// words are only ever read through loadWord, never by dereferencing.

// One line per whole nine-word packet: "<index>.event: (fifo) [xxxx xxxx ... ]". Words after
// the last whole packet are not shown.
inline void readAndPrintEventsDirect(const uint16_t *_data, size_t _words)
{
    static constexpr char digits[] = "0123456789abcdef";
    const size_t events = _words / EVENT_PACKET_WORDS;
    for (size_t ev = 0; ev < events; ++ev) {
        char line[64 + EVENT_PACKET_WORDS * 5];
        int length = std::snprintf(line, sizeof line, "%zu.event: (fifo) [", ev);
        char *out = line + length;
        for (size_t i = 0; i < EVENT_PACKET_WORDS; ++i) {
            const uint16_t word = loadWord(_data, ev * EVENT_PACKET_WORDS + i);
            for (int shift = 12; shift >= 0; shift -= 4)
                *out++ = digits[(word >> shift) & 0xF];
            *out++ = ' ';
        }
        *out++ = ']';
        *out++ = '\n';
        std::cout.write(line, out - line);
    }
}

// Checks the packet at `_data`, which the caller guarantees to be a whole packet. Stores the
// words taken into `*_words` (0 for a type it does not accept) and returns 1 when a counted
// packet broke the sequence of `*_eventCounter`, which then follows the packet's value.
inline int getEvent(const uint16_t *_data, uint32_t *_eventCounter, size_t *_words)
{
    *_words = 0;
    int error = 0;
    const uint16_t type = loadWord(_data, 0);
    if (!isKnownPacketType(type)) {
        std::cout << "error: unknown packet type\n";
        return 0;
    }
    if (type == PACKET_TYPE_COUNTED) {
        const uint32_t eventCounter = static_cast<uint32_t>(loadWord(_data, 1)) << 16 | loadWord(_data, 2);
        if (eventCounter != *_eventCounter + 1) {
            std::cout << "eventCounter mismatch: " << static_cast<int32_t>(*_eventCounter) << "+1 != "
                      << static_cast<int32_t>(eventCounter) << '\n';
            error = 1;
        }
        *_eventCounter = eventCounter;
    }
    *_words = EVENT_PACKET_WORDS;
    return error;
}

// Checks every packet of a block, carrying the event counter in `*_eventCounter_old` from
// block to block. A packet of unknown type ends the check of its block (its length is
// unknown, so nothing after it can be framed) and counts as bad; so does a last packet that
// the block cuts short, which is not read. An empty block leaves the counts untouched.
inline int readAndValidateEventsDirect(const uint16_t *_data, size_t _words, uint32_t *_eventCounter_old,
                                       int *_okEvents, int *_errorEvents)
{
    if (_words == 0)
        return 0;
    int okEvents = 0;
    int errorEvents = 0;
    size_t allWords = 0;
    while (_words - allWords >= EVENT_PACKET_WORDS) {
        size_t words = 0;
        const int error = getEvent(_data + allWords, _eventCounter_old, &words);
        if (words == 0) {
            ++errorEvents;
            allWords = _words;
            break;
        }
        if (error == 0)
            ++okEvents;
        else
            errorEvents += error;
        allWords += words;
    }
    if (allWords < _words)
        ++errorEvents;
    *_okEvents = okEvents;
    *_errorEvents = errorEvents;
    return 0;
}

// ---- file names ------------------------------------------------------------------------

constexpr int oneDay = 86400;

inline std::string getTimeString(const struct tm *_time)
{
    char buffer[100];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", _time);
    return std::string(buffer, length);
}

// In the process's local time zone.
inline std::string getTimeString(int64_t _time)
{
    const std::tm local = localCalendarTime(_time);
    return getTimeString(&local);
}

// Seconds since the epoch in decimal, 64 bits wide so that names stay right after
// January 2038 where time_t is 32 bits wide.
inline std::string getTimeStringUTC(int64_t _time)
{
    return std::to_string(_time);
}

// The first end of a day file: the UTC midnight that ends the current UTC day, plus the
// offset (reduced to one day; negative counts as 0). It never falls on the current day.
inline int64_t getNextDayTime(int _newFileTimeOffset, int64_t _rawtime_now)
{
    const int offset = _newFileTimeOffset < 0 ? 0 : _newFileTimeOffset % oneDay;
    int64_t day = _rawtime_now / oneDay;
    if (_rawtime_now % oneDay < 0)
        --day;  // round toward the earlier midnight before 1970 as well
    return (day + 1) * oneDay + offset;
}

// The prefix is used as given: a directory needs its trailing "/".
inline std::string getPath(int64_t _time, const std::string &_newFilePath)
{
    return _newFilePath + "eventData_" + getTimeStringUTC(_time) + "_" + getTimeString(_time) + ".bin";
}

// ---- data files and their rotation -------------------------------------------------------

struct FileSettings {
    std::string newFilePath = "/tmp/";
    int newFileTimeout = -1;  // seconds; above 0 turns the timeout rule on
    int newFileTime = -1;     // seconds after UTC midnight; 0 or more turns the day rule on
    int writeFile = 0;
    int createDoneFile = 0;
};

// Appends blocks to the current data file and ends it by the day rule, the timeout rule or
// both. A file ends only when a block arrives, and the block that makes a rule due still
// goes into the ending file. A file that cannot be opened or written is reported once on
// standard error and its data are lost; receiving goes on.
class DataFiles {
public:
    explicit DataFiles(const FileSettings &_settings) : settings(_settings) {}

    const FileSettings settings;
    std::ofstream myfile;
    std::string currentFileName;
    int64_t rawtime_now = 0;
    int64_t rawtime_old = 0;  // start of the current timeout period
    int64_t rawtime_end = 0;  // end of the current day file (0: day rule off)
    long long seconds = 0;    // from rawtime_old to rawtime_now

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
        if (currentFailed)
            return;
        errno = 0;
        myfile.write(static_cast<const char *>(_data), static_cast<std::streamsize>(_size));
        if (!myfile)
            reportFailure(currentFileName);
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
        // day per block would end a file with every block until the clock is caught up,
        // reopening a name within the same second that already has its marker.
        while (dayDue && rawtime_now > rawtime_end)
            rawtime_end += oneDay;
        finishFile();
        openNewFile();
        if (timeoutDue)
            rawtime_old = rawtime_now;
    }

    // Orderly end: the open file is flushed, closed and marked as done.
    void finish()
    {
        if (myfile.is_open() || !currentFileName.empty())
            finishFile();
        currentFileName.clear();
    }

private:
    bool currentFailed = false;

    void openNewFile()
    {
        currentFileName = getPath(rawtime_now, settings.newFilePath);
        currentFailed = false;
        myfile.clear();
        errno = 0;
        myfile.open(currentFileName, std::ios::out | std::ios::app | std::ios::binary);
        if (!myfile.is_open())
            reportFailure(currentFileName);
        std::cout << "writing to file " << currentFileName << "...\n";
    }

    void finishFile()
    {
        if (myfile.is_open()) {
            errno = 0;
            myfile.close();
            if (!myfile && !currentFailed)
                reportFailure(currentFileName);
        }
        std::cout << "finished writing" << currentFileName << '\n';
        // A file that lost data must not be announced as complete.
        if (settings.createDoneFile && !currentFailed)
            createDoneMarker();
    }

    void createDoneMarker()
    {
        const std::string marker = currentFileName.substr(0, currentFileName.size() - 3) + "done";
        errno = 0;
        std::ofstream done(marker, std::ios::out | std::ios::app | std::ios::binary);
        if (!done.is_open())
            printFailure(marker);
    }

    void reportFailure(const std::string &_name)
    {
        if (!currentFailed)
            printFailure(_name);
        currentFailed = true;
    }

    static void printFailure(const std::string &_name)
    {
        const int error = errno;
        std::cerr << "error: cannot write " << _name << ": "
                  << (error != 0 ? std::strerror(error) : "unknown error") << '\n';
    }
};

// ---- rate statistics ---------------------------------------------------------------------

inline int64_t microsecondsBetween(const timeval &_from, const timeval &_to)
{
    return (static_cast<int64_t>(_to.tv_sec) - _from.tv_sec) * 1000000 + (_to.tv_usec - _from.tv_usec);
}

// Adds up the per-block packet counts and prints one line once more than ten seconds have
// passed since the interval began; the line shows the true length of its interval.
class DebugStatistics {
public:
    explicit DebugStatistics(const timeval &_start) : time_old(_start) {}

    int okCounter = 0;
    int errorCounter = 0;
    timeval time_old;
    int64_t delta_us = 0;  // 64 bits: a quiet stream may leave hours between two blocks

    void update(int _okEvents, int _errorEvents, const timeval &_time_new)
    {
        okCounter += _okEvents;
        errorCounter += _errorEvents;
        delta_us = microsecondsBetween(time_old, _time_new);
        if (delta_us <= 10000000)
            return;
        const double rate = okCounter * 1000000.0 / static_cast<double>(delta_us);
        std::cout << "delta: " << delta_us << " , events: " << okCounter << " ok / " << errorCounter
                  << " errors, rate: " << rate << " Hz == " << 1000000000.0 / rate << "ns\n";
        okCounter = 0;
        errorCounter = 0;
        time_old = _time_new;
    }
};
