#pragma once
// A system action (service order or power command) run on behalf of the
// ComServer or the technician.

#include <string>

class ICommand {
public:
    virtual ~ICommand() = default;
    // Runs the command; true when it ran and ended with exit status 0.
    virtual bool Execute() = 0;
    // Display text for log lines.
    virtual std::string ToString() const = 0;
};
