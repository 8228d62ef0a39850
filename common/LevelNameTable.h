#pragma once
// Level names of the command lines ("trace" .. "critical") and their numbers.

#include <map>
#include <string>

// Ordered by name, so the first entry is "critical".
const std::map<std::string, int>& LevelNameTable();

// Number for a level name; false (level untouched) for an unknown name.
bool LevelFromName(const std::string& name, int& level);

// Name for a level number; a number without a name yields the table's first
// entry, "critical".
std::string LevelNameOf(int level);
