#pragma once
// A scripted stand-in for the download engine behind the iev_ table: answers
// from a script, logs every call by name.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "evm/ev_interface/ev_interface.h"

namespace fake {

struct Engine {
  std::mutex lock;
  std::vector<std::string> calls;
  std::string version = "1.8.0.0";
  bool started = false;
  int32_t running_override = -1;  // -1: follows started
  int32_t critical = 0;
  int32_t init_result = 0;
  // Answers of the next creations (4199, 6159, 4222, 3173, 2058, ...); 0 when empty.
  std::deque<int32_t> create_results;
  uint32_t next_task_id = 1;
  // Successive task information per task id; the last one repeats.
  std::map<uint32_t, std::deque<ev_task_info>> infos;
  // What the last URL creation was given.
  std::string last_url, last_cookie;
  // File names the engine reports per task id.
  std::map<uint32_t, std::string> file_names;
  std::map<std::string, int32_t> answers;               // per call name; 0 by default
  std::vector<std::pair<std::string, int64_t>> values;  // setters: name and value
  // HTTP requests by id, as started; answers["http_get"] / ["http_post"] refuse a start.
  std::map<uint32_t, ev_http_request> http;
  uint32_t next_http_id = 1;
  // Sends event 0 for a new request from a thread of its own before the start returns.
  bool early_header = false;
  // A new request is answered whole (event 0 with 404, then event 5 with 404)
  // on a thread of its own that ends before the start returns: the engine's
  // thread can run a short answer before its caller holds the id.
  bool answer_before_return = false;
  // A close of an unfinished request sends event 5 with -1 into the callback first.
  bool close_emits_finish = false;
  // Requests are made for real on loopback, each on a thread of its own that
  // sends events 0, 3, 4 and 5 (5 carries 304 for a 304 answer, the status for
  // another non-2xx one, -1 for a failed or dropped connection).
  bool live_http = false;
};

// HTTP events into a started request's callback, on the calling thread; the
// callback's answer, or -1 for an unknown id.
int32_t http_header(uint32_t id, uint32_t status, uint64_t length = 0, const char* cookie = "");
// Event 3 then event 4 with `data`; the callback's first failing answer.
int32_t http_body(uint32_t id, const std::string& data, uint32_t piece = 16384);
int32_t http_finish(uint32_t id, int32_t result);
bool http_open(uint32_t id);
// Joins the threads of early events.
void http_join();

Engine& engine();
// Clears the script and the log and registers the fake.
void install();
void uninstall();
int count(const std::string& call);
std::vector<std::string> calls();
int64_t last_value(const std::string& call);

}  // namespace fake
