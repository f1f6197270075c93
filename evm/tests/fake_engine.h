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
  std::map<std::string, int32_t> answers;               // per call name; 0 by default
  std::vector<std::pair<std::string, int64_t>> values;  // setters: name and value
};

Engine& engine();
// Clears the script and the log and registers the fake.
void install();
void uninstall();
int count(const std::string& call);
std::vector<std::string> calls();
int64_t last_value(const std::string& call);

}  // namespace fake
