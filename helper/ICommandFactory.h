#pragma once

#include <memory>
#include <string_view>

#include "common/ICommand.h"

class ICommandFactory {
public:
    virtual ~ICommandFactory() = default;
    // The command of one order (the text of one cmd element); empty when
    // the order is refused.
    virtual std::shared_ptr<ICommand> CreateCommand(std::string_view order) = 0;
};
