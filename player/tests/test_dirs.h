#pragma once
// A temporary directory handed to ura_init: with no task manager it is the
// default path, one of the places local media may be opened from.
#include <string>

#include "testing/support/temp_dir.h"

namespace uratest {

class TestDirs {
 public:
  // With a trailing '/', as the library's paths are.
  std::string path() const { return dir_.path() + "/"; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  kxtest::TempDir dir_;
};

}  // namespace uratest
