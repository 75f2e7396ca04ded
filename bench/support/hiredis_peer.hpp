// The driver's floor for Redis reads: small hiredis programs that open a fresh connection, log
// in, select the database and prove the connection (AUTH, SELECT and PING sent together, as
// Tessary sends them), send the commands, read every reply and close, the same work that every
// read of Tessary must do, without anything of its own around it.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tessary::bench {

struct RedisTarget {
  std::string host;
  int port = 0;
  std::string password;
  int database = 0;
};

namespace detail {

inline redisContext* hiredis_open(const RedisTarget& t) {
  redisContext* c = redisConnect(t.host.c_str(), t.port);
  if (!c || c->err) {
    std::fprintf(stderr, "hiredis peer: %s\n", c ? c->errstr : "no context");
    if (c) redisFree(c);
    return nullptr;
  }
  const std::string db = std::to_string(t.database);
  redisAppendCommand(c, "AUTH %b", t.password.data(), t.password.size());
  redisAppendCommand(c, "SELECT %b", db.data(), db.size());
  redisAppendCommand(c, "PING");
  for (const char* step : {"AUTH", "SELECT", "PING"}) {
    void* reply = nullptr;
    const bool ok = redisGetReply(c, &reply) == REDIS_OK && reply &&
                    static_cast<redisReply*>(reply)->type != REDIS_REPLY_ERROR;
    if (reply) freeReplyObject(reply);
    if (!ok) {
      std::fprintf(stderr, "hiredis peer: %s failed\n", step);
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

inline redisReply* hiredis_argv(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
}

}  // namespace detail

// One command on a fresh connection; the number of elements of an array reply (1 for any
// other reply), or -1.
inline long hiredis_fresh_command(const RedisTarget& t, const std::vector<std::string>& args) {
  redisContext* c = detail::hiredis_open(t);
  if (!c) return -1;
  redisReply* r = detail::hiredis_argv(c, args);
  long n = -1;
  if (r && r->type == REDIS_REPLY_ARRAY) {
    size_t bytes = 0;
    for (size_t i = 0; i < r->elements; ++i) bytes += r->element[i]->len;
    n = bytes > 0 || r->elements == 0 ? static_cast<long>(r->elements) : -1;
  } else if (r && r->type != REDIS_REPLY_ERROR) {
    n = 1;
  }
  if (r) freeReplyObject(r);
  redisFree(c);
  return n;
}

// A key listing page as a pipelining client reads it on a fresh connection: SCAN 0 COUNT 100,
// then TYPE and TTL of every listed key sent together and their replies read; the number of
// keys, or -1.
inline long hiredis_fresh_scan_page(const RedisTarget& t) {
  redisContext* c = detail::hiredis_open(t);
  if (!c) return -1;
  long keys = -1;
  redisReply* page = detail::hiredis_argv(c, {"SCAN", "0", "COUNT", "100"});
  if (page && page->type == REDIS_REPLY_ARRAY && page->elements == 2) {
    redisReply* names = page->element[1];
    for (size_t i = 0; i < names->elements; ++i) {
      const char* argv[2] = {"TYPE", names->element[i]->str};
      size_t lens[2] = {4, names->element[i]->len};
      redisAppendCommandArgv(c, 2, argv, lens);
      argv[0] = "TTL";
      lens[0] = 3;
      redisAppendCommandArgv(c, 2, argv, lens);
    }
    keys = static_cast<long>(names->elements);
    for (size_t i = 0; i < 2 * names->elements; ++i) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK || !reply) {
        keys = -1;
        break;
      }
      freeReplyObject(reply);
    }
  }
  if (page) freeReplyObject(page);
  redisFree(c);
  return keys;
}

}  // namespace tessary::bench
