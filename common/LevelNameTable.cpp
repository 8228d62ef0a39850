#include "common/LevelNameTable.h"

const std::map<std::string, int>& LevelNameTable() {
    static const std::map<std::string, int> table{
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warning", 3}, {"error", 4}, {"critical", 5},
    };
    return table;
}

// Built during static initialisation, before main and before any logger use.
namespace {
[[maybe_unused]] const auto& g_levelNameTable = LevelNameTable();
}

bool LevelFromName(const std::string& name, int& level) {
    const auto& table = LevelNameTable();
    auto it = table.find(name);
    if (it == table.end()) return false;
    level = it->second;
    return true;
}

std::string LevelNameOf(int level) {
    const auto& table = LevelNameTable();
    for (const auto& [name, number] : table) {
        if (number == level) return name;
    }
    return table.begin()->first;
}
