// Assertions for test bodies that are coroutines.
#pragma once

#include <gtest/gtest.h>

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)
// For values that test as bool and carry an error(): a false value records the error's to_string()
// text beside the expression and leaves the coroutine with co_return, so the rest of the test body
// is skipped.
#define CO_ASSERT_OK(r)                                                          \
    do {                                                                         \
        if (!(r)) {                                                              \
            ADD_FAILURE() << #r " failed: " << (r).error().to_string();          \
            co_return;                                                           \
        }                                                                        \
    } while (0)
