// SPDX-License-Identifier: MIT
// Records the write system calls this process makes on one file, by path, so a
// test sees how the library cuts its data into writes (the driver acts per write).
// The watched file stands in for the configuration device: it reports itself as a
// character device, and fsync answers as the driver does from CONF_DONE.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace writerecorder {

void watch(const std::string &path);  // starts a fresh recording
void stop();
std::vector<std::size_t> writeSizes();  // the writes that went through
// From the (n+1)-th write on, the file refuses writes with EIO, the way a driver
// refuses a buffer it cannot copy.
void refuseWritesAfter(int n);
int refusedWrites();
int opens();   // opens of the watched path
int fsyncs();  // fsync calls on it
void setCharacterDevice(bool isCharacterDevice);  // default: true
void setConfDone(bool high);                      // default: high; low makes fsync fail with EIO

}  // namespace writerecorder
