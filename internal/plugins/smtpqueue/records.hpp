// The settings records of the two SMTP queues: the PostgreSQL queue's connection values and the
// file queue's directory.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::plugins::smtpqueue {

// Settings of the PostgreSQL queue.
struct ConnParams {
  std::string Host;  // database server host
  int64_t Port = 0;
  std::string Db;  // database name
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;        // largest number of pooled connections
  int64_t MaxQueueItems = 0;  // largest number of items handed out by one GetQueueItems

  friend bool operator==(const ConnParams&, const ConnParams&) = default;
};

// Settings of the queue kept in SQLite and spool files.
struct PathParams {
  std::string SMTPQueueDir;  // the queue's directory

  friend bool operator==(const PathParams&, const PathParams&) = default;
};

}  // namespace vesk::plugins::smtpqueue
