/*
 * Keeps a process-wide map from names to Arch tables, with one mutex around registering, removing
 * and finding. The map holds bare pointers, so a table must outlive its entry.
 */
#include "testing/arch_seam.h"

#include <map>
#include <mutex>
#include <string>

#include "arch.h"

namespace velora {
namespace testing {
namespace {

// Created on first use, so registration also works from another file's static initialisers.
std::mutex &seam_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, const Arch *> &seam_tables() {
    static std::map<std::string, const Arch *> tables;
    return tables;
}

} // namespace

void register_arch(const Arch *table) {
    if (table == nullptr || table->name == nullptr) return;
    std::lock_guard<std::mutex> lock(seam_mutex());
    // A second table of the same name replaces the first.
    seam_tables()[table->name] = table;
}

void unregister_arch(const char *name) {
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(seam_mutex());
    seam_tables().erase(name);
}

const Arch *find_registered_arch(const char *name) {
    std::lock_guard<std::mutex> lock(seam_mutex());
    auto it = seam_tables().find(name);
    return it == seam_tables().end() ? nullptr : it->second;
}

ScopedArch::ScopedArch(const Arch *table) : name_(table != nullptr ? table->name : nullptr) { register_arch(table); }

ScopedArch::~ScopedArch() { unregister_arch(name_); }

} // namespace testing
} // namespace velora
