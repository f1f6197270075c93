#pragma once
// The cloud-storage client's module: started and stopped with the task
// manager.
int init_roamcase_module();
int uninit_roamcase_module();
int rc_make_xml_file_store_dir();
