#pragma once
// The resource tree: every shared drawing object of the user interface under
// a path of names from the root, shared ones counted by their users.
#include <cstdint>
#include <string>
#include <vector>

struct EUI_MTREE;
struct EUI_MTREE_NODE;

enum : int32_t {
  RESOURCE_TYPE_BITMAP = 1,
  RESOURCE_TYPE_CANVAS = 2,
  RESOURCE_TYPE_FONT = 3,
  RESOURCE_TYPE_LOGFONT = 4,
  RESOURCE_TYPE_PEN = 5,
  RESOURCE_TYPE_BRUSH = 6,
  RESOURCE_TYPE_TEXTURE = 7,
  RESOURCE_TYPE_TEXTENV = 9,
  RESOURCE_TYPE_CUSTOM = 10,  // the caller's object: never destroyed here
};

struct RESOURCE {
  void* object;
  int32_t type;
  int32_t size;  // bytes of pixel memory
  int32_t ref_count;
  int32_t shared;
  char* name;  // owned
  EUI_MTREE_NODE* node;  // null while outside the tree
};

struct RESOURCE_MANAGER {
  int32_t total_size;
  int32_t budget;
  EUI_MTREE* tree;
};

constexpr int RESOURCE_MANAGER_EXISTS = 3672;
constexpr int RESOURCE_NO_MEMORY = 1025;

int resourcemanager_init(int budget);
int resourcemanager_uninit();
RESOURCE* resourcemanager_create_resource(const char* name);
int resourcemanager_set_resource_ex(RESOURCE* resource, void* object, int type, int size);
int resourcemanager_add_resource_child(RESOURCE* parent, RESOURCE* child);
int resourcemanager_remove_resource(RESOURCE* resource);
int resourcemanager_destroy_resource(RESOURCE* resource);

// The resource at a path of names from the root; null when a name is null
// or a level is missing.
RESOURCE* get_resource1(const char* a);
RESOURCE* get_resource2(const char* a, const char* b);
RESOURCE* get_resource3(const char* a, const char* b, const char* c);
RESOURCE* get_resource4(const char* a, const char* b, const char* c, const char* d);
RESOURCE* get_resource5(const char* a, const char* b, const char* c, const char* d, const char* e);
RESOURCE* get_child_resource(RESOURCE* parent, const char* name);
// The object; *type (when given) its kind. Null for a null resource, which
// leaves *type as it was.
void* get_resouece_data(const RESOURCE* resource, int* type);

// The root's resource ("*root*"); null without a manager.
RESOURCE* resourcemanager_root();

// Loads one resource file into the tree. 0; non-zero for a missing,
// unreadable or malformed file, no resource directory, or no manager. What
// was read before an error stays loaded.
int load_resource_from_xmlfile(const char* path);

// Debug builds keep what a look-up or a load did not find: lookup paths
// ("msg_wnd/one_btn/down"), resource files and images ("file:", "image:" and
// the path), so that a run can tell that its bundle is complete. Release
// builds keep nothing.
void resource_record_miss(const std::string& what);
std::vector<std::string> resource_missed_lookups();
void resource_clear_missed_lookups();
