// A MariaDB server of the test's own, for a test that changes what every session of a server
// inherits (its GLOBAL variables): the shared test server serves tests running side by side, so
// such a change is made only here. Made in a temporary folder (mariadb-install-db), served on a
// free loopback port without TLS, ended and removed with the object. Its one account `gate` has
// every privilege (FILE included); files the server writes may only go to out_dir().
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sources/mysql/mysql_session.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tessary::testing::private_mariadb {

inline pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// A loopback port nothing listens on now.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class Server {
 public:
  // `setup`: statements run once as the server starts (tables, sequences of the test).
  explicit Server(const std::string& setup = {}) {
    namespace fs = std::filesystem;
    for (const char* d : {"data", "run", "tmp", "out"}) fs::create_directories(dir_ / d);
    const bool root = ::geteuid() == 0;
    std::vector<std::string> install = {"/usr/bin/mariadb-install-db", "--no-defaults",
                                        "--datadir=" + (dir_ / "data").string(),
                                        "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (root) install.push_back("--user=root");
    int status = 0;
    if (::waitpid(spawn_logged(install, dir_ / "install.log"), &status, 0) < 0 || status != 0) {
      throw std::runtime_error("mariadb-install-db failed: " + read_file(dir_ / "install.log"));
    }
    password_ = "pw" + std::to_string(::getpid());
    write_file(dir_ / "init.sql", "CREATE USER gate@'127.0.0.1' IDENTIFIED BY '" + password_ +
                                      "';\nGRANT ALL ON *.* TO gate@'127.0.0.1';\nCREATE DATABASE gate;\n" +
                                      setup + "\n");
    port_ = free_port();
    std::vector<std::string> serve = {"/usr/sbin/mariadbd", "--no-defaults",
                                      "--datadir=" + (dir_ / "data").string(),
                                      "--socket=" + (dir_ / "run" / "s.sock").string(),
                                      "--pid-file=" + (dir_ / "run" / "pid").string(),
                                      "--tmpdir=" + (dir_ / "tmp").string(),
                                      "--secure-file-priv=" + (dir_ / "out").string(),
                                      "--init-file=" + (dir_ / "init.sql").string(),
                                      "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                                      "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
                                      "--character-set-server=utf8mb4"};
    if (root) serve.push_back("--user=root");
    pid_ = spawn_logged(serve, dir_ / "server.log");
    // Ready once the account of the set-up file can sign in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!mysql::open_mysql_session(input())) {
      if (std::chrono::steady_clock::now() > until || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        stop();
        throw std::runtime_error("private MariaDB did not start: " + read_file(dir_ / "server.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  wire::ConnectionInput input(wire::Source kind = wire::Source::kMariadb) const {
    wire::ConnectionInput in;
    in.source = kind;
    in.host = "127.0.0.1";
    in.port = port_;
    in.database = "gate";
    in.user = "gate";
    in.password = password_;
    in.tls = false;
    return in;
  }
  const std::filesystem::path out_dir() const { return dir_ / "out"; }

  // Runs one statement the test built on a session of its own.
  void exec(const std::string& sql) const {
    auto s = mysql::open_mysql_session(input());
    if (!s) throw std::runtime_error(s.error());
    if (auto r = mysql::run_mysql_statement(*s, sql); !r) throw std::runtime_error(r.error() + ": " + sql);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  TempDir dir_holder_;
  std::filesystem::path dir_ = dir_holder_.path();
  std::string password_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace tessary::testing::private_mariadb
