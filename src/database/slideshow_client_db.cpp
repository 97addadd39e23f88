// The directory operations: fixed statements, every value a bound parameter.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/database.h"
#include "database/pool.h"

namespace slideshow::database {

namespace {

// The column order must match the columns array in lookUp, which reads results by position.
constexpr std::string_view SelectByToken =
    "SELECT id, Name, Token, FoodbankID, Online, Version FROM SlideShowClients WHERE Token = ?";
constexpr std::string_view SelectByID =
    "SELECT id, Name, Token, FoodbankID, Online, Version FROM SlideShowClients WHERE id = ?";
// The five placeholders are filled by position from the params array in AddToDB.
constexpr std::string_view InsertClient =
    "INSERT INTO SlideShowClients (Name, Token, FoodbankID, Online, Version, MQTTUser, MQTTPass) "
    "VALUES (?,?,?,?,?,\"N/A\",\"N/A\")";
constexpr std::string_view SelectOnline = "SELECT Online FROM SlideShowClients WHERE ID = ?";

// Batches of ids go in statements of a few fixed sizes, so that each connection prepares at
// most a handful of texts; a short batch repeats its last id to fill its statement.
constexpr std::size_t BatchSizes[] = {1, 16, 256, 4096};

// Picks the smallest fixed size that holds n ids: 1 gives 1, 17 gives 256. Anything above 4096
// also gives 4096, so the caller must cap its count first.
std::size_t batchSize(std::size_t n) {
  for (std::size_t size : BatchSizes)
    if (n <= size) return size;
  return BatchSizes[std::size(BatchSizes) - 1];
}

// A size of 3 appends " id IN (?,?,?)". The leading space separates it from a head ending in WHERE
// or AND.
std::string withIdList(std::string_view head, std::size_t size) {
  std::string sql(head);
  sql += " id IN (";
  for (std::size_t i = 0; i < size; ++i) sql += i == 0 ? "?" : ",?";
  sql += ')';
  return sql;
}

// The statement text for a batch of `size` ids; built once, kept for the process (prepared
// statements refer to it).
std::string_view batchStatement(bool select, std::size_t size) {
  // The vector is not changed after it is built, so views into its strings stay valid for the
  // statement caches, which keep only the view. It also lets Prepare match even the longest text
  // by its address.
  static const auto texts = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t size : BatchSizes)
      out.emplace_back(
          withIdList("SELECT id FROM SlideShowClients WHERE Online <> ? AND", size),
          withIdList("UPDATE SlideShowClients SET Online = ? WHERE", size));
    return out;
  }();
  for (std::size_t i = 0; i < std::size(BatchSizes); ++i)
    if (BatchSizes[i] == size) return select ? texts[i].first : texts[i].second;
  // Reached only for a size outside BatchSizes; forEachBatch passes sizes from batchSize, which
  // are all in the list.
  return {};
}

platform::Error noRows() {
  return platform::Error(NoRowsText, platform::ErrorKind::NotFound);
}

platform::Error conversionError(const char* column, std::string_view why) {
  return platform::Error(fmt::format("cannot read column {}: {}", column, why));
}

// Stores the address, not the number, so the variable must stay in place until the execute or
// fetch has run. It serves for parameters and for result columns; the zeroed struct leaves the
// type signed.
MYSQL_BIND bindInt(std::int64_t& value) {
  MYSQL_BIND bind{};
  bind.buffer_type = MYSQL_TYPE_LONGLONG;
  bind.buffer = &value;
  return bind;
}

// Both the string and the length variable are referred to by address and must outlive the execute.
// The const_cast is needed because the struct has one non-const buffer field for both directions;
// a parameter is only read.
MYSQL_BIND bindText(const std::string& value, unsigned long& length) {
  MYSQL_BIND bind{};
  length = static_cast<unsigned long>(value.size());
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = const_cast<char*>(value.data());
  bind.buffer_length = length;
  bind.length = &length;
  return bind;
}

// Runs a statement with its parameters; for a select, the result is stored client-side so
// that only the first row is read and the rest is discarded cleanly.
platform::Result<MYSQL_STMT*> execute(Connection& conn, std::string_view sql, MYSQL_BIND* params,
                                      bool storeResult) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return stmt;
  // Binding is repeated on each use, because a cached statement still points at the previous
  // caller's variables.
  if (mysql_stmt_bind_param(*stmt, params) != 0 || mysql_stmt_execute(*stmt) != 0) {
    // StatementError closes the statement and drops it from the cache, so the caller gets only the
    // error and no statement pointer.
    return std::unexpected(conn.StatementError(*stmt));
  }
  // Without storing, rows left unread on the connection would make the next command on it fail as
  // out of sync.
  if (storeResult && mysql_stmt_store_result(*stmt) != 0) {
    return std::unexpected(conn.StatementError(*stmt));
  }
  return stmt;
}

// One result column read into an integer or a text.
struct Column {
  const char* name;
  bool text;
  std::int64_t number = 0;
  std::string value;
  // Receives the first 256 bytes of a text; fetchFirst fetches a longer one a second time.
  char small[256];
  // Set by the fetch to the full length of the value, even when the buffer held only part of it.
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;

  // The binding points into this object, so the column must not be moved or copied between Bind
  // and the fetch.
  MYSQL_BIND Bind() {
    MYSQL_BIND bind{};
    if (text) {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = small;
      bind.buffer_length = sizeof small;
    } else {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &number;
    }
    bind.length = &length;
    bind.is_null = &isNull;
    bind.error = &error;
    return bind;
  }
};

// Reads the first row into the columns. Not-found when there is none.
platform::Result<> fetchFirst(Connection& conn, MYSQL_STMT* stmt, Column* columns,
                              std::size_t count) {
  std::vector<MYSQL_BIND> binds(count);
  for (std::size_t i = 0; i < count; ++i) binds[i] = columns[i].Bind();
  platform::Result<> result;
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
    // Returns at once instead of reaching the free at the end, because StatementError has already
    // closed the statement.
    return std::unexpected(conn.StatementError(stmt));
  }
  int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) {
    result = std::unexpected(noRows());
  } else if (rc == 1) {
    return std::unexpected(conn.StatementError(stmt));
  } else {
    // Stops at the first column that cannot be read, so the error names the leftmost one.
    for (std::size_t i = 0; i < count && result; ++i) {
      Column& c = columns[i];
      // Checked before the value, since a NULL leaves nothing meaningful in the buffers.
      if (c.isNull) {
        result = std::unexpected(conversionError(c.name, "NULL where a value is expected"));
      } else if (c.text) {
        // A text of 256 bytes still fits. One of 300 bytes is reported as truncated with length
        // 300, and is then fetched whole from offset 0 into a string of that size.
        if (c.length <= sizeof c.small) {
          c.value.assign(c.small, c.length);
        } else {
          // Longer than the first buffer: fetch the whole value now that its length is known.
          c.value.assign(c.length, '\0');
          MYSQL_BIND whole{};
          whole.buffer_type = MYSQL_TYPE_STRING;
          whole.buffer = c.value.data();
          whole.buffer_length = c.length;
          if (mysql_stmt_fetch_column(stmt, &whole, static_cast<unsigned>(i), 0) != 0) {
            return std::unexpected(conn.StatementError(stmt));
          }
        }
      } else if (rc == MYSQL_DATA_TRUNCATED && c.error) {
        result = std::unexpected(conversionError(c.name, "not a signed 64-bit integer"));
      }
    }
  }
  // Not-found and conversion errors also come through here: they say nothing bad about the
  // connection, so the statement stays cached and must be free for its next execute.
  mysql_stmt_free_result(stmt);
  return result;
}

platform::Result<SlideshowClient> lookUp(Connection& conn, std::string_view sql,
                                         MYSQL_BIND* params) {
  auto stmt = execute(conn, sql, params, true);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The names are used only in error texts; values are matched to the select list by position.
  Column columns[6] = {{"id", false},         {"Name", true},    {"Token", true},
                       {"FoodbankID", false}, {"Online", false}, {"Version", false}};
  if (auto r = fetchFirst(conn, *stmt, columns, 6); !r)
    return std::unexpected(std::move(r.error()));
  SlideshowClient client;
  client.ID = columns[0].number;
  client.Name = std::move(columns[1].value);
  client.Token = std::move(columns[2].value);
  client.FoodbankID = columns[3].number;
  client.Online = columns[4].number;
  client.Version = columns[5].number;
  return client;
}

}  // namespace

boost::asio::awaitable<platform::Result<SlideshowClient>> GetSlideshowClientViaToken(
    std::string token, std::optional<std::chrono::steady_clock::duration> maxQueueWait) {
  auto pool = GetDB(true);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  // The closure owns the token because Run moves the work to a pool thread. The binding is made
  // inside it, so it points at the closure's own string and not at the coroutine's parameter.
  auto work = [token = std::move(token)](Connection& conn) -> platform::Result<SlideshowClient> {
    unsigned long length = 0;
    MYSQL_BIND param = bindText(token, length);
    return lookUp(conn, SelectByToken, &param);
  };
  co_return co_await (*pool)->Run<SlideshowClient>(work, maxQueueWait);
}

boost::asio::awaitable<platform::Result<SlideshowClient>> GetSlideshowClientViaID(std::int64_t id) {
  auto pool = GetDB(true);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  // Mutable because bindInt takes a non-const reference to the captured id.
  auto work = [id](Connection& conn) mutable -> platform::Result<SlideshowClient> {
    MYSQL_BIND param = bindInt(id);
    return lookUp(conn, SelectByID, &param);
  };
  co_return co_await (*pool)->Run<SlideshowClient>(work);
}

namespace {

// Runs `perBatch(conn, stmt)` once per batch of ids, each batch's statement bound to the online
// flag and its ids.
template <class PerBatch>
platform::Result<> forEachBatch(Connection& conn, bool select, bool online,
                                const std::vector<std::int64_t>& ids, PerBatch perBatch) {
  // One flag serves every batch and lives in this frame, so its address stays valid through all
  // the executes below.
  signed char flag = online ? 1 : 0;
  for (std::size_t from = 0; from < ids.size();) {
    // With 5000 ids the first round takes 4096 and the second the remaining 904. The second also
    // uses the 4096 statement, with its last id repeated 3192 more times; a repeated id inside IN
    // changes nothing.
    const std::size_t count = std::min(ids.size() - from, BatchSizes[std::size(BatchSizes) - 1]);
    const std::size_t size = batchSize(count);
    std::vector<std::int64_t> values(size, ids[from + count - 1]);
    std::copy_n(ids.begin() + static_cast<std::ptrdiff_t>(from), count, values.begin());
    std::vector<MYSQL_BIND> params(size + 1);
    // The flag is parameter 0 because both statement texts have the Online placeholder before the
    // id list.
    params[0].buffer_type = MYSQL_TYPE_TINY;
    params[0].buffer = &flag;
    for (std::size_t i = 0; i < size; ++i) params[i + 1] = bindInt(values[i]);
    auto stmt = execute(conn, batchStatement(select, size), params.data(), select);
    // The first failure ends the loop. Batches before it have already run, so a caller may see an
    // error after part of the ids were handled.
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Each result is consumed here, before the next round may execute the same cached statement
    // again.
    if (auto r = perBatch(*stmt); !r) return r;
    from += count;
  }
  return {};
}

// Writes Online = online for these ids, in batches.
platform::Result<> writeState(Connection& conn, bool online, const std::vector<std::int64_t>& ids) {
  // An update returns no rows, so there is nothing to do per batch.
  return forEachBatch(conn, false, online, ids, [](MYSQL_STMT*) { return platform::Result<>{}; });
}

}  // namespace

boost::asio::awaitable<platform::Result<std::vector<std::int64_t>>> ClientsNotInState(
    std::vector<std::int64_t> ids, bool online) {
  // An empty list returns before GetDB, so it succeeds even when no pool can be set up.
  if (ids.empty()) co_return std::vector<std::int64_t>{};
  auto pool = GetDB(false);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto work = [ids = std::move(ids),
               online](Connection& conn) -> platform::Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> found;
    auto read = forEachBatch(conn, true, online, ids, [&](MYSQL_STMT* stmt) -> platform::Result<> {
      std::int64_t id = 0;
      MYSQL_BIND column = bindInt(id);
      platform::Result<> result;
      if (mysql_stmt_bind_result(stmt, &column) != 0) {
        result = std::unexpected(conn.StatementError(stmt));
      } else {
        for (int rc; (rc = mysql_stmt_fetch(stmt)) != MYSQL_NO_DATA;) {
          if (rc == 1) {
            result = std::unexpected(conn.StatementError(stmt));
            break;
          }
          found.push_back(id);
        }
      }
      mysql_stmt_free_result(stmt);
      return result;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // An id passed twice can fall into two batches and be found in both. Sorting brings the copies
    // together for unique, so the result is ascending and without duplicates.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  };
  co_return co_await (*pool)->Run<std::vector<std::int64_t>>(work);
}

namespace {

namespace asio = boost::asio;

// The online updates of single clients, gathered into batched statements: while one batch is
// being written, the updates that come in wait for the next, and a later update of a client
// replaces an earlier one that has not gone out. One thread of its own and one connection of
// the main pool at a time write them, so that admission's lookups never queue behind a herd's
// updates.
class StateWriter {
 public:
  using Done = std::function<void(platform::Result<>)>;

  // The thread starts at once and sleeps in run until the first Add.
  StateWriter() : thread_([this] { run(); }) {}

  void Add(const std::shared_ptr<Pool>& pool, std::int64_t id, bool online, Done done) {
    {
      std::lock_guard lock(mutex_);
      // Updates merge by client id. If client 7 is added as online and then as offline before the
      // writer takes the batch, only offline is written, and both callbacks receive the result of
      // that one write.
      Update& u = pending_[id];
      u.online = online;
      u.pool = pool;
      u.done.push_back(std::move(done));
    }
    added_.notify_one();
  }

 private:
  struct Update {
    bool online = false;
    std::shared_ptr<Pool> pool;
    // One callback for each merged Add, so no caller is left waiting when its update is replaced.
    std::vector<Done> done;
  };
  using Ids = std::array<std::vector<std::int64_t>, 2>;  // offline, online

  [[noreturn]] void run() {
    for (;;) {
      std::unordered_map<std::int64_t, Update> batch;
      {
        std::unique_lock lock(mutex_);
        added_.wait(lock, [this] { return !pending_.empty(); });
        // The swap takes everything pending and leaves an empty map. The lock covers only this, so
        // Add does not wait for a database write.
        batch.swap(pending_);
      }
      // Almost always one pool; tests replace it between cases.
      std::map<Pool*, Ids> byPool;
      // Each id is a key of the batch, so it lands in exactly one of the two lists of one pool.
      for (auto& [id, u] : batch) byPool[u.pool.get()][u.online ? 1 : 0].push_back(id);
      for (auto& entry : byPool) {
        // The plain pointer stays valid because the batch's entries hold shared pointers to the
        // pool until the end of this round.
        Pool* pool = entry.first;
        Ids& ids = entry.second;
        // The hash map yields ids in no useful order; sorting gives the statements ascending ids.
        for (auto& list : ids) std::sort(list.begin(), list.end());
        // Offline ids are written first, then online ones, on the same connection. If the offline
        // write fails, the online one is not tried.
        auto work = [&ids](Connection& conn) -> platform::Result<> {
          for (bool online : {false, true}) {
            const auto& list = ids[online ? 1 : 0];
            if (list.empty()) continue;
            if (auto written = writeState(conn, online, list); !written) return written;
          }
          return {};
        };
        platform::Result<> result = platform::Fail("database statement not run");
        try {
          // Runs on the writer's own thread, not on the pool's threads, and waits without a time
          // limit when all connections are in use.
          result = pool->RunBlocking<void>(work);
        } catch (const std::exception& e) {
          result = platform::Fail(std::string("database statement failed: ") + e.what());
        }
        // All clients of this pool share one result, whichever of the two lists they were in. The
        // callbacks run without the mutex held.
        for (auto& [id, u] : batch)
          if (u.pool.get() == pool)
            for (auto& done : u.done) done(result);
      }
    }
  }

  // Guards pending_ only; a batch that has been swapped out belongs to the writer thread alone.
  std::mutex mutex_;
  std::condition_variable added_;
  std::unordered_map<std::int64_t, Update> pending_;
  std::thread thread_;  // last: starts once the rest exists; never ends
};

StateWriter& stateWriter() {
  static auto* writer = new StateWriter();  // never destroyed: its thread runs to the end
  return *writer;
}

}  // namespace

// Hands the update to the shared writer and suspends until its batch has been written. The id is
// copied into the initiation, so the writer thread never touches the record.
boost::asio::awaitable<platform::Result<>> SlideshowClient::UpdateState(bool connected) {
  auto pool = GetDB(false);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  // Used as the fallback when the handler has no executor associated with it.
  const auto executor = co_await asio::this_coro::executor;
  auto initiation = [pool = std::move(*pool), id = ID, connected, executor](auto handler) mutable {
    // The handler is resumed on its own executor, which is kept busy until then.
    auto caller = asio::make_work_guard(asio::get_associated_executor(handler, executor));
    // std::function needs a copyable callable, while the coroutine's handler can only be moved, so
    // the handler sits behind a shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [shared, caller = std::move(caller)](platform::Result<> result) mutable {
      // Posting makes the coroutine resume on its own executor and not on the writer thread, which
      // would otherwise be held up by the caller's code.
      asio::post(caller.get_executor(), [shared, result = std::move(result)]() mutable {
        (std::move(*shared))(std::move(result));
      });
      // Released only after the post, so the caller's io_context has outstanding work until the
      // resumption is queued.
      caller.reset();
    };
    stateWriter().Add(pool, id, connected, std::move(done));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                              void(platform::Result<>)>(std::move(initiation),
                                                                        asio::use_awaitable);
  // The record shows the requested state even when the update failed.
  Online = connected ? 1 : 0;
  co_return result;
}

// Goes straight to the pool and not through StateWriter, so these writes are neither merged with
// nor ordered against single updates still pending there.
boost::asio::awaitable<platform::Result<>> SetClientsState(std::vector<std::int64_t> ids,
                                                           bool online) {
  if (ids.empty()) co_return platform::Result<>{};
  auto pool = GetDB(false);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto work = [ids = std::move(ids), online](Connection& conn) -> platform::Result<> {
    return writeState(conn, online, ids);
  };
  co_return co_await (*pool)->Run<void>(work);
}

boost::asio::awaitable<platform::Result<>> SlideshowClient::AddToDB() {
  auto pool = GetDB(false);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  // The fields are copied into the closure, and the bindings point at those copies while the
  // statement runs on a pool thread.
  auto work = [name = Name, token = Token, foodbankID = FoodbankID, online = Online,
               version = Version](Connection& conn) mutable -> platform::Result<std::int64_t> {
    unsigned long nameLength = 0;
    unsigned long tokenLength = 0;
    // The order must follow the column list of InsertClient.
    MYSQL_BIND params[5] = {bindText(name, nameLength), bindText(token, tokenLength),
                            bindInt(foodbankID), bindInt(online), bindInt(version)};
    auto stmt = execute(conn, InsertClient, params, false);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Read while the connection is still leased, before another statement can run on it.
    return static_cast<std::int64_t>(mysql_stmt_insert_id(*stmt));
  };
  auto inserted = co_await (*pool)->Run<std::int64_t>(work);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  // Reached only on success; after a failed insert the record keeps its previous ID.
  ID = *inserted;
  co_return platform::Result<>{};
}

boost::asio::awaitable<platform::Result<bool>> SlideshowClient::GetState() const {
  auto pool = GetDB(true);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto work = [id = ID](Connection& conn) mutable -> platform::Result<bool> {
    MYSQL_BIND param = bindInt(id);
    auto stmt = execute(conn, SelectOnline, &param, true);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Column online{"Online", false};
    // A missing row comes back as NotFound and a NULL as a conversion error, so neither is taken
    // for offline.
    if (auto r = fetchFirst(conn, *stmt, &online, 1); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Only 1 and 0 are accepted: a stored 2 gives "cannot read Online value 2 as a boolean" and
    // not true.
    if (online.number == 1) return true;
    if (online.number == 0) return false;
    return std::unexpected(
        platform::Error(fmt::format("cannot read Online value {} as a boolean", online.number)));
  };
  co_return co_await (*pool)->Run<bool>(work);
}

}  // namespace slideshow::database
