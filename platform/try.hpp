/*
 * Each macro binds the expression once with auto&&, so it is evaluated a single time and a
 * returned temporary lives to the end of the block. On failure the error is moved into
 * std::unexpected, so the enclosing function must return a std::expected whose error type accepts
 * it.
 */
#pragma once
// Early return for std::expected: `auto value = TRY(expr);` yields the value or
// returns the error from the enclosing function. MUST(expr) aborts on an error,
// for invariants that cannot fail.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <utility>

// A GNU statement expression gives the block the value's type. An lvalue argument is moved from,
// leaving the caller's variable moved-from.
#define TRY(expression)                                                     \
    __extension__({                                                       \
        auto&& _try_result = (expression);                                  \
        if (!_try_result.has_value()) [[unlikely]]                          \
            return std::unexpected(std::move(_try_result).error());         \
        std::move(_try_result).value();                                     \
    })

// For expected<void>, which has no value to yield; do-while(false) makes it one statement after an
// unbraced if.
#define TRY_VOID(expression)                                                \
    do {                                                                    \
        auto&& _try_result = (expression);                                  \
        if (!_try_result.has_value()) [[unlikely]]                          \
            return std::unexpected(std::move(_try_result).error());         \
    } while (false)

// Prints the expression's source text, file and line to stderr before aborting.
#define MUST(expression)                                                    \
    __extension__({                                                       \
        auto&& _must_result = (expression);                                 \
        if (!_must_result.has_value()) [[unlikely]] {                       \
            std::fprintf(stderr, "MUST failed: %s at %s:%d\n", #expression, \
                __FILE__, __LINE__);                                        \
            std::abort();                                                   \
        }                                                                   \
        std::move(_must_result).value();                                    \
    })
