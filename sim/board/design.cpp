// SPDX-License-Identifier: MIT
#include "design.hpp"

#include <map>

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

// Function-local statics: registrations run from other files' static initialisers, in
// an order we do not control.
std::map<std::string, DesignFactory> &registry()
{
    static std::map<std::string, DesignFactory> designs;
    return designs;
}

std::string &defaultName()
{
    static std::string name = "plain";
    return name;
}

const DesignRegistration plain("plain", [] { return std::make_unique<PlainRegisters>(); });

}  // namespace

void registerDesign(const std::string &name, DesignFactory factory)
{
    registry()[name] = std::move(factory);
}

std::unique_ptr<Design> makeDesign(const std::string &name)
{
    const auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second();
}

std::vector<std::string> designNames()
{
    std::vector<std::string> names;
    for (const auto &entry : registry())
        names.push_back(entry.first);
    return names;
}

void setDefaultDesignName(const std::string &name) { defaultName() = name; }
std::string defaultDesignName() { return defaultName(); }

}  // namespace board
