#pragma once
// Blocking work awaited by a task: the job's own Result, or Other with the
// runtime's text when the job never delivered (the runtime cancelled it).

#include <expected>

#include "error.hpp"
#include "shell/error.hpp"

namespace velmora {

template<typename T>
Result<T> settled(std::expected<Result<T>, shell::Error>&& outcome)
{
    if (!outcome)
        return std::unexpected(AppError::other(outcome.error().message));
    return std::move(*outcome);
}

}
