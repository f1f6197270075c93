#pragma once
// The cloud-storage client's module: started and stopped with the task
// manager. The request client and the node tree are not built yet.
int init_roamcase_module();
int uninit_roamcase_module();
int rc_make_xml_file_store_dir();
