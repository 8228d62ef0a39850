#pragma once
// Update packages signed at test time by tests/support/packages.py with a
// throw-away key (see there for the files). Made once per build tree, under
// a lock, in <build>/tests/helper-packages; later calls reuse them.

#include <filesystem>
#include <string>

struct TestPackages {
    std::filesystem::path dir;
    std::string trustedFingerprint;
    std::string foreignFingerprint;
    bool haveRpm = false;

    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
    std::filesystem::path KeyFile() const { return dir / "trusted.key"; }
};

// Throws std::runtime_error when the packages cannot be made.
const TestPackages& GetTestPackages();
