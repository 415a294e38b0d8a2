// SPDX-License-Identifier: MIT
// bitload: puts a bitstream into the FPGA. The file is checked before anything touches
// the FPGA; then the FPGA is unconfigured and loaded, and the tool says whether it took
// the bitstream.
#include "fpga.h"

#include <boost/program_options.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

const char *const defaultFirmwareFile = "/opt/firmware/defaultFirmware.bit";
const char *const defaultDevice = "/dev/fpga0";

void printBanner()
{
    std::cout << "***** fpga firmware loader " << __DATE__ << " " << __TIME__ << std::endl;
}

// The bitstream must be a regular file that can be read. O_NONBLOCK keeps a FIFO
// from holding the check up.
bool isRegularFile(const std::string &filename)
{
    const int fd = ::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "error: cannot read firmware file '" << filename << "': " << std::strerror(errno)
                  << std::endl;
        return false;
    }
    struct stat status;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        std::cerr << "error: firmware file '" << filename << "' is not a regular file" << std::endl;
    return regular;
}

// One line on standard error for a failed library call, with the reason the device gave.
void reportDeviceError(int error, const std::string &what, const std::string &device)
{
    if (error == EBUSY)
        std::cerr << "error: device busy: another fpga configuration is using '" << device << "'"
                  << std::endl;
    else if (error == ENODEV)
        std::cerr << "error: " << what << ": '" << device << "' is not a character device" << std::endl;
    else
        std::cerr << "error: " << what << ": " << std::strerror(error) << std::endl;
}

}  // namespace

int main(int argc, char *argv[])
{
    printBanner();

    std::string filename;
    std::string device;
    po::options_description options("Allowed options");
    options.add_options()
        ("help,h", "")
        ("view,v", "view current settings")
        ("filename,f", po::value<std::string>(&filename)->default_value(defaultFirmwareFile),
         "set image file to load")
        ("device,d", po::value<std::string>(&device)->default_value(defaultDevice),
         "set device to use for fpga configuration");

    po::variables_map settings;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).allow_unregistered().run(),
                  settings);
        po::notify(settings);
    } catch (const po::error &e) {
        std::cout << "error: " << e.what() << std::endl;
        return -1;
    }

    if (settings.count("help")) {
        std::cout << options << "\n";
        return 0;
    }

    std::cerr << "firmware filename: " << filename << std::endl;
    if (filename.empty()) {
        std::cout << "no firmware loading performed." << std::endl;
        return 0;
    }

    // Refused before the unconfigure: a mistyped file name must not cost the running design.
    if (!isRegularFile(filename))
        return 1;

    // A failure of either step is reported and ends in status 1: an operator (or a
    // script) must not take a load that never happened for a configured FPGA. After a
    // failed unconfigure nothing is loaded: the device may belong to another load.
    std::cout << "Unconfiguring fpga" << std::endl;
    if (fpga_unconfigureFirmware(device.c_str()) != 0) {
        reportDeviceError(errno, "cannot unconfigure the fpga through '" + device + "'", device);
        return 1;
    }
    std::cout << "Loading firmware from '" << filename << "' ..." << std::endl;
    if (fpga_loadFirmware(filename.c_str(), device.c_str()) != 0) {
        const int error = errno;
        if (error == EIO)
            std::cerr << "error: the fpga did not take '" << filename
                      << "' (CONF_DONE low): fpga not configured" << std::endl;
        else
            reportDeviceError(error,
                              "loading firmware from '" + filename + "' through '" + device +
                                  "' failed, fpga not configured",
                              device);
        return 1;
    }
    std::cout << "fpga configured" << std::endl;
    return 0;
}
