// bitload: puts a bitstream into the FPGA. The FPGA is unconfigured first, so a
// file that turns out to be unusable leaves it blank rather than half loaded.
#include "fpga.h"

#include <boost/program_options.hpp>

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

    // A failure of either step is reported and ends in status 1: an operator (or a
    // script) must not take a load that never happened for a configured FPGA.
    int status = 0;
    std::cout << "Unconfiguring fpga" << std::endl;
    if (fpga_unconfigureFirmware(device.c_str()) != 0) {
        std::cerr << "error: cannot unconfigure the fpga through '" << device << "'" << std::endl;
        status = 1;
    }
    std::cout << "Loading firmware from '" << filename << "' ..." << std::endl;
    if (fpga_loadFirmware(filename.c_str(), device.c_str()) != 0) {
        std::cerr << "error: loading firmware from '" << filename << "' through '" << device << "' failed"
                  << std::endl;
        status = 1;
    }
    return status;
}
