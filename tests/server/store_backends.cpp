#include "store_backends.hpp"

namespace karvo::test {

std::vector<std::string> store_backends() { return {"sqlite"}; }

std::unique_ptr<server::Store> open_test_store(const std::string& kind, const fs::path& dir)
{
    if (kind == "sqlite") {
        auto s = server::open_sqlite((dir / "store.db").string());
        return s ? std::move(*s) : nullptr;
    }
    return nullptr;
}

}  // namespace karvo::test
