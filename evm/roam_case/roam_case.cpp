/*
 * Brings up the cloud client's file manager, upload tasks and request manager in that order, and
 * takes them down in reverse.
 */
#include "evm/roam_case/roam_case.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "evm/roam_case/rc_client.h"
#include "evm/roam_case/rc_file_mgr.h"
#include "evm/scheduler/scheduler.h"

// The list directory is made to exist; an empty leftover is made afresh.
int rc_make_xml_file_store_dir() {
  std::string dir = em_get_system_path() + "/roam_case_list_xml_file";
  ::rmdir(dir.c_str());
  ::mkdir(dir.c_str(), 0700);
  return 0;
}

int init_roamcase_module() {
  int r = init_rc_file_mgr();
  if (r == 0) r = init_rc_upload_task();
  if (r == 0) r = rc_init_mgr();
  // The whole stop sequence runs whichever step failed, so each uninit must tolerate a part that
  // never started.
  if (r != 0) uninit_roamcase_module();
  return r;
}

int uninit_roamcase_module() {
  rc_clean();
  rc_uninit_mgr();
  uninit_rc_upload_task();
  uninit_rc_file_mgr();
  return 0;
}
