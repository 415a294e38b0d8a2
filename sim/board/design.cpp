// SPDX-License-Identifier: MIT
#include "design.hpp"

#include "design_acquisition.hpp"
#include "design_crate.hpp"

namespace board {

uint16_t PlainRegisters::read16(uint32_t address)
{
    const auto it = words_.find(address >> 1);
    return it == words_.end() ? 0 : it->second;
}

void PlainRegisters::write16(uint32_t address, uint16_t value)
{
    words_[address >> 1] = value;
}

namespace {

template <typename D>
std::unique_ptr<Design> make()
{
    return std::make_unique<D>();
}

struct DesignEntry {
    const char *name;
    std::unique_ptr<Design> (*make)();
};

// Sorted by name, as `--design`'s list of names shows them.
constexpr DesignEntry designs[] = {
    {"acquisition", make<AcquisitionDesign>},
    {"crate", make<CrateDesign>},
    {"plain", make<PlainRegisters>},
};

}  // namespace

std::unique_ptr<Design> makeDesign(const std::string &name)
{
    for (const auto &design : designs)
        if (name == design.name)
            return design.make();
    return nullptr;
}

std::vector<std::string> designNames()
{
    std::vector<std::string> names;
    for (const auto &design : designs)
        names.push_back(design.name);
    return names;
}

// The board powers up with the crate controller loaded: that is the design the slot
// power tool expects, and its plain registers serve every other register user as well.
std::string defaultDesignName() { return "crate"; }

}  // namespace board
