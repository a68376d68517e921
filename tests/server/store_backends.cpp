/*
 * Provides the store backends for the parameterized store tests and, for PostgreSQL, a PostgreSQL
 * server that belongs to the test process and is thrown away afterwards. A function-local static
 * TestPostgres is built on first use. It finds the PostgreSQL programs, runs initdb into a new
 * /tmp directory and starts postgres on a unix socket in that directory; if any step fails it
 * stores a reason in why_ and stops there. postgres_url asks that server for a database tied to a
 * test directory, open_test_store opens either a SQLite file in the test's directory or that
 * database, and backend_missing passes on the stored reason. When the process exits the static is
 * destroyed, which stops the server and deletes its directory.
 */
#include "store_backends.hpp"

#include <libpq-fe.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace karvo::test {

namespace {

using namespace std::chrono_literals;

// Debian installs each major version's programs under its own directory.
fs::path postgres_bin()
{
    // KARVO_PG_BIN, when set, is used as the bin directory as given, with no check that initdb or
    // postgres exist there.
    if (const char* env = std::getenv("KARVO_PG_BIN")) return env;
    std::error_code ec;
    fs::path best;
    // The error_code form means a missing /usr/lib/postgresql only ends the loop, and best stays
    // empty so the caller reports that nothing was found.
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(e.path() / "bin" / "postgres") && fs::exists(e.path() / "bin" / "initdb") && e.path() > best.parent_path())
            best = e.path() / "bin";
    return best;
}

// Fields are filled in the order the steps succeed: dir_ once the temporary directory exists,
// proc_ only once the server answers a ping. why_ is set at the first failure, and construction
// then stops.
class TestPostgres {
public:
    TestPostgres()
    {
        auto bin = postgres_bin();
        if (bin.empty()) {
            why_ = "PostgreSQL's initdb and postgres were not found under /usr/lib/postgresql (install the postgresql package)";
            return;
        }
        // initdb and postgres refuse to run as root: as root, run them as "nobody".
        std::vector<std::string> as;
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (uid == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw) {
                why_ = "running as root and there is no \"nobody\" user to run PostgreSQL as";
                return;
            }
            // initdb, postgres and the data directory all take this uid and gid, so the server can
            // write the directory chowned just below.
            uid = pw->pw_uid, gid = pw->pw_gid;
            as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--"};
        }
        char tmpl[] = "/tmp/karvo-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why_ = "cannot make a temporary directory";
            return;
        }
        dir_ = tmpl;
        if (::chown(tmpl, uid, gid) != 0) {
            why_ = "cannot give the temporary directory to the PostgreSQL user";
            return;
        }
        // Puts the setpriv prefix in front of every command; when not running as root, as is empty
        // and the command runs unchanged.
        auto with = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), as.begin(), as.end());
            return argv;
        };
        auto data = (dir_ / "data").string();
        // The superuser is named karvo and trust authentication is used, so the passwordless URLs
        // built below can connect; --no-sync skips flushing to disk because the data is discarded
        // afterwards.
        auto init = run(with({(bin / "initdb").string(), "-D", data, "-U", "karvo", "--auth=trust", "-E", "UTF8", "--no-sync"}),
                        RunOptions{.timeout = 120s});
        if (init.status != 0) {
            why_ = "initdb failed: " + init.err;
            return;
        }
        // No TCP at all: a unix socket in the temporary directory only.
        proc_ = std::make_unique<Process>(with({(bin / "postgres").string(), "-D", data, "-k", dir_.string(), "-c", "listen_addresses=",
                                                "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"}),
                                          RunOptions{}, dir_ / "postgres.log");
        auto admin = "postgresql://karvo@/postgres?host=" + dir_.string();
        // The server is running only once it answers a ping over the socket. If it has not done so
        // within 60 seconds, proc_ is dropped so that running() reports false and why_ carries the
        // server log.
        if (!eventually([&] { return PQping(admin.c_str()) == PQPING_OK; }, 60s)) {
            why_ = "postgres did not start: " + read_file(dir_ / "postgres.log");
            proc_.reset();
            return;
        }
    }
    ~TestPostgres()
    {
        if (proc_) {
            proc_->signal(SIGINT);  // fast shutdown
            proc_->wait(20s);
            proc_.reset();
        }
        std::error_code ec;
        // Runs even when construction stopped early, so a directory made before a failed chown or
        // initdb is still removed.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    const std::string& why() const { return why_; }
    bool running() const { return proc_ != nullptr; }

    // Returns a URL even if CREATE DATABASE failed. When the same directory asks again, the
    // statement fails because the database already exists, and the earlier database is reused.
    std::string url(const fs::path& for_dir)
    {
        if (!running()) return {};
        // Serializes database creation when several threads ask at once.
        std::lock_guard lock(mu_);
        // The hash is printed in decimal, so the name is "t" followed by digits; the leading
        // letter keeps it a valid unquoted identifier.
        auto name = "t" + std::to_string(std::hash<std::string>{}(for_dir.string()));
        auto admin = "postgresql://karvo@/postgres?host=" + dir_.string();
        PGconn* c = PQconnectdb(admin.c_str());
        if (PQstatus(c) == CONNECTION_OK) {
            // The name is made here from digits, never from input.
            PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
            PQclear(r);
        }
        PQfinish(c);
        return "postgresql://karvo@/" + name + "?host=" + dir_.string();
    }

private:
    std::mutex mu_;
    fs::path dir_;
    std::string why_;
    std::unique_ptr<Process> proc_;
};

// A function-local static, so the server is started once per test process, only when a test first
// needs PostgreSQL, and C++ makes that first initialization thread-safe.
TestPostgres& postgres()
{
    static TestPostgres pg;
    return pg;
}

}  // namespace

std::vector<std::string> store_backends() { return {"sqlite", "postgresql"}; }

std::string postgres_url(const fs::path& dir) { return postgres().url(dir); }

std::string backend_missing(const std::string& kind)
{
    // Empty when the kind is sqlite or when the server is running; only a PostgreSQL server that
    // failed to start has a reason to give.
    if (kind == "postgresql" && !postgres().running()) return postgres().why();
    return {};
}

std::unique_ptr<server::Store> open_test_store(const std::string& kind, const fs::path& dir)
{
    // Starts as an error, so an unknown kind falls through both branches and returns null.
    Result<std::unique_ptr<server::Store>> s = Error::msg("unknown backend " + kind);
    if (kind == "sqlite") s = server::open_sqlite((dir / "store.db").string());
    if (kind == "postgresql") {
        auto url = postgres_url(dir);
        // An empty URL means the server is not running; null tells the caller to skip the test.
        if (url.empty()) return nullptr;
        s = server::open_postgres(url);
    }
    // Any open failure, including a URL whose database could not be created, also becomes null;
    // the error itself is dropped.
    return s ? std::move(*s) : nullptr;
}

}  // namespace karvo::test
