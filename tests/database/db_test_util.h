// Shared pieces of the directory tests: the local server's settings (written by
// scripts/local-mariadb.sh, found through LOCAL_MARIADB_ENV), a root connection for arranging
// rows, and running the awaitable operations to completion.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "database/database.h"
#include "platform/testing/scoped_env.h"
#include "support/mariadb_settings.h"

namespace slideshow::database::testing {

inline std::string RandomHex(std::size_t bytes = 12) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = rng() & 0xff;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs an awaitable to completion on its own io_context, failing the test instead of hanging.
template <class T>
T Await(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(120)) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
  ioc.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("operation did not finish in time");
  }
  return future.get();
}

// A root connection over the server's unix socket, for arranging and checking rows directly.
class Admin {
 public:
  explicit Admin(const std::string& socket, const std::string& schema = "slideshow") {
    handle_ = mysql_init(nullptr);
    if (mysql_real_connect(handle_, "localhost", "root", "", schema.c_str(), 0, socket.c_str(),
                           0) == nullptr) {
      throw std::runtime_error(std::string("admin connect: ") + mysql_error(handle_));
    }
  }
  ~Admin() { mysql_close(handle_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  void Exec(const std::string& sql) {
    if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("admin query failed: " + std::string(mysql_error(handle_)));
    }
    if (MYSQL_RES* res = mysql_store_result(handle_)) mysql_free_result(res);
  }

  // The first column of the first row; nullopt for NULL or no row.
  std::optional<std::string> Value(const std::string& sql) {
    if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("admin query failed: " + std::string(mysql_error(handle_)));
    }
    MYSQL_RES* res = mysql_store_result(handle_);
    if (res == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
      out = std::string(row[0], mysql_fetch_lengths(res)[0]);
    }
    mysql_free_result(res);
    return out;
  }

  std::int64_t LastInsertId() { return static_cast<std::int64_t>(mysql_insert_id(handle_)); }

 private:
  MYSQL* handle_;
};

}  // namespace slideshow::database::testing
