// The store implementations the store tests run against.
#pragma once

#include "store/store.hpp"
#include "support/support.hpp"

#include <memory>
#include <string>
#include <vector>

namespace karvo::test {

// "sqlite", and "postgresql" when this build has it.
std::vector<std::string> store_backends();

// A fresh store of that kind for one test (the same `dir` gives the same database); null when the
// backend cannot run here.
std::unique_ptr<server::Store> open_test_store(const std::string& kind, const fs::path& dir);

}  // namespace karvo::test
