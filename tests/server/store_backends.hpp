// The store implementations the store tests run against, and a PostgreSQL server of the test's own.
#pragma once

#include "store/store.hpp"
#include "support/support.hpp"

#include <memory>
#include <string>
#include <vector>

namespace karvo::test {

// "sqlite" and "postgresql".
std::vector<std::string> store_backends();

// A fresh store of that kind for one test (the same `dir` gives the same database); null when the
// backend cannot run here (`backend_missing` says why).
std::unique_ptr<server::Store> open_test_store(const std::string& kind, const fs::path& dir);
std::string backend_missing(const std::string& kind);

// The address of a PostgreSQL database for `dir` (created on first use) on a server this test
// process starts on its own: Debian's initdb and postgres in a temporary directory, listening on a
// unix socket only, run as an unprivileged user (initdb refuses root). It is stopped by PID when
// the process ends. Empty when PostgreSQL cannot run here.
std::string postgres_url(const fs::path& dir);

}  // namespace karvo::test
