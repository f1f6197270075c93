/*
 * Implements the calls on the pipe and resource base records, and the dispatch from a pipe to its
 * owner. A pi_ call looks up the table through the pipe's interface and runs the handler in the
 * slot; the common handlers pass the call on to the data manager hooks with the pipe's
 * _owner_data. Ranges kept in a pipe are in stored form: the dp_ calls convert them on the way in
 * and out through two of the slots. A pipe therefore needs init_pipe_info first, then an
 * interface, before ranges are given to it.
 */
#include "engine/data_pipe/data_pipe.h"

#include <cstring>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/task_manager/engine_state.h"

namespace {

ev_data_pipe_state& S() { return ev_g().data_pipe; }

constexpr int kRuntimeFailure = 0x0FFFFFFF;

// A range-list failure with the runtime's catch-all code reports -1.
int list_result(int rc) { return rc == kRuntimeFailure ? -1 : rc; }

const pipe_function_table* table_of(const data_pipe* pipe) {
  // Both pointers are tested, so the pi_ calls that start here accept a null pipe as well as one
  // without an interface.
  return pipe && pipe->_interface ? pipe->_interface->_table : nullptr;
}

// A range in the stored form (slot 2); {0, 0} without an interface or slot.
kx_range to_stored(data_pipe* pipe, const kx_range* given) {
  // The zero start matters: with an empty slot the call below returns 0 and leaves out untouched.
  kx_range out{0, 0};
  pi_pipe_set_dispatcher_range(pipe, given, &out);
  return out;
}

// A stored range in the pipe's form (slot 1).
kx_range to_pipe_form(data_pipe* pipe, const kx_range* stored) {
  kx_range out{0, 0};
  pi_pipe_get_dispatcher_range(pipe, stored, &out);
  return out;
}

}  // namespace

pipe_function_table* pft_get_common_pipe_function_table() { return &S().common_table; }

// The table lives in the engine record and has to be filled before pipes dispatch through it; with
// empty slots the pi_ calls just return 0.
int build_globla_pipe_function_table() { return build_common_pipe_function_table(&S().common_table); }

// Fills all twelve slots, so nothing from an earlier registration survives in the table.
int build_common_pipe_function_table(pipe_function_table* t) {
  pft_register_change_range_handler(t, common_pipe_change_range_handle);
  pft_register_get_dispatcher_range_handler(t, common_pipe_get_dispatcher_range);
  pft_register_set_dispatcher_range_handler(t, common_pipe_set_dispatcher_range);
  pft_register_get_file_size_handler(t, common_pipe_get_file_size);
  pft_register_set_file_size_handler(t, common_pipe_set_file_size);
  pft_register_get_data_buffer_handler(t, common_pipe_get_data_buffer_handler);
  pft_register_free_data_buffer_handler(t, common_pipe_free_data_buffer_handler);
  pft_register_put_data_handler(t, common_pipe_put_data_handler);
  pft_register_read_data_handler(t, common_pipe_read_data_handler);
  pft_register_notify_dispatch_data_finish_handler(t, common_pipe_notify_dispatch_data_finish_handler);
  pft_register_get_file_type_handler(t, common_pipe_get_file_type_handler);
  pft_register_get_checked_range_list_handler(t, common_pipe_get_checked_range_list_handler);
  return 0;
}

int clear_globla_pipe_function_table() { return pft_clear_func_table(&S().common_table); }

// Interfaces that point at this table stay valid; their pi_ calls find null slots from now on and
// fall back to 0.
int pft_clear_func_table(pipe_function_table* t) {
  *t = pipe_function_table{};
  return 0;
}

// Registering replaces the handler already in the slot, and a null handler empties it. The same
// holds for the other register calls.
int pft_register_change_range_handler(pipe_function_table* t, int (*h)(data_pipe*, const kx_range*, int)) {
  t->change_range = h;
  return 0;
}
int pft_register_get_dispatcher_range_handler(pipe_function_table* t,
                                              int (*h)(data_pipe*, const kx_range*, kx_range*)) {
  t->get_dispatcher_range = h;
  return 0;
}
int pft_register_set_dispatcher_range_handler(pipe_function_table* t,
                                              int (*h)(data_pipe*, const kx_range*, kx_range*)) {
  t->set_dispatcher_range = h;
  return 0;
}
int pft_register_get_file_size_handler(pipe_function_table* t, uint64_t (*h)(data_pipe*)) {
  t->get_file_size = h;
  return 0;
}
int pft_register_set_file_size_handler(pipe_function_table* t, int (*h)(data_pipe*, uint64_t)) {
  t->set_file_size = h;
  return 0;
}
int pft_register_get_data_buffer_handler(pipe_function_table* t, int (*h)(data_pipe*, char**, uint32_t*)) {
  t->get_data_buffer = h;
  return 0;
}
int pft_register_free_data_buffer_handler(pipe_function_table* t, int (*h)(data_pipe*, char**, uint32_t)) {
  t->free_data_buffer = h;
  return 0;
}
int pft_register_put_data_handler(pipe_function_table* t,
                                  int (*h)(data_pipe*, const kx_range*, char**, uint32_t, uint32_t, resource*)) {
  t->put_data = h;
  return 0;
}
// No pi_ call wraps this slot or get_checked_range_list, so code that calls them directly has to
// check the interface, table and slot itself.
int pft_register_read_data_handler(pipe_function_table* t,
                                   int (*h)(data_pipe*, void*, pipe_read_data_callback, void*)) {
  t->read_data = h;
  return 0;
}
int pft_register_notify_dispatch_data_finish_handler(pipe_function_table* t, int (*h)(data_pipe*)) {
  t->notify_dispatch_data_finish = h;
  return 0;
}
int pft_register_get_file_type_handler(pipe_function_table* t, int (*h)(data_pipe*)) {
  t->get_file_type = h;
  return 0;
}
int pft_register_get_checked_range_list_handler(pipe_function_table* t, kx_range_list* (*h)(data_pipe*)) {
  t->get_checked_range_list = h;
  return 0;
}

int common_pipe_change_range_handle(data_pipe* pipe, const kx_range* range, int cancel) {
  // By the pipe's kind: the connect manager's kind table.
  return cm_pipe_change_ranges(pipe, range, cancel);
}

// With the common table the stored form equals the pipe's form: {100, 50} goes in and comes out as
// {100, 50}. A table with another mapping must supply both directions, so that a stored range
// converts back to the one given.
int common_pipe_get_dispatcher_range(data_pipe*, const kx_range* stored, kx_range* out) {
  *out = *stored;
  return 0;
}

int common_pipe_set_dispatcher_range(data_pipe*, const kx_range* given, kx_range* out) {
  *out = *given;
  return 0;
}

// The owner goes to the hook unchecked, null included, as in the other handlers that forward
// _owner_data.
uint64_t common_pipe_get_file_size(data_pipe* pipe) { return hook_dm_get_file_size(pipe->_owner_data); }

int common_pipe_set_file_size(data_pipe* pipe, uint64_t size) { return hook_dm_set_file_size(pipe->_owner_data, size); }

int common_pipe_get_data_buffer_handler(data_pipe* pipe, char** buffer, uint32_t* length) {
  return hook_dm_get_data_buffer(pipe->_owner_data, buffer, length);
}

// Needs no owner, unlike the matching get: the hook is given just the buffer and its length.
int common_pipe_free_data_buffer_handler(data_pipe*, char** buffer, uint32_t length) {
  return hook_dm_free_data_buffer(buffer, length);
}

int common_pipe_put_data_handler(data_pipe* pipe, const kx_range* range, char** buffer, uint32_t data_length,
                                 uint32_t buffer_length, resource* source) {
  return hook_dm_put_data(pipe->_owner_data, range, buffer, data_length, buffer_length, source);
}

int common_pipe_read_data_handler(data_pipe* pipe, void* request, pipe_read_data_callback callback, void* user_data) {
  return hook_dm_asyn_read_data_buffer(pipe->_owner_data, request, callback, user_data);
}

// The hook gets the pipe besides the owner, since one owner can have several pipes.
int common_pipe_notify_dispatch_data_finish_handler(data_pipe* pipe) {
  return hook_dm_notify_dispatch_data_finish(pipe->_owner_data, pipe);
}

int common_pipe_get_file_type_handler(data_pipe* pipe) { return hook_dm_get_file_type(pipe->_owner_data); }

kx_range_list* common_pipe_get_checked_range_list_handler(data_pipe* pipe) {
  return hook_dm_get_checked_range_list(pipe->_owner_data);
}

int pi_init_pipe_interface(pipe_interface* pi, uint32_t type, int32_t file_index, uint32_t reserved,
                           pipe_function_table* table) {
  pi->_interface_type = type;
  pi->_file_index = file_index;
  pi->_reserved = reserved;
  // The table is kept by pointer, not copied: it must outlive the interface, and later
  // registrations take effect for it at once.
  pi->_table = table;
  return 0;
}

// -1 stands for no interface, which keeps it apart from file index 0.
int32_t pi_get_file_index(const pipe_interface* pi) { return pi ? pi->_file_index : -1; }

uint32_t pi_get_pipe_interface_type(const data_pipe* pipe) {
  // A distinct type is needed here because 0 is already the task type.
  return pipe && pipe->_interface ? pipe->_interface->_interface_type : PIPE_INTERFACE_TYPE_NONE;
}

// A 0 may come from the handler or mean that there was none; the caller cannot tell the two apart.
int pi_pipe_change_range(data_pipe* pipe, const kx_range* range, int cancel) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->change_range ? t->change_range(pipe, range, cancel) : 0;
}

// Without a handler the result is 0 and out is not written, so callers preset it, as to_pipe_form
// does.
int pi_pipe_get_dispatcher_range(data_pipe* pipe, const kx_range* stored, kx_range* out) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->get_dispatcher_range ? t->get_dispatcher_range(pipe, stored, out) : 0;
}

int pi_pipe_set_dispatcher_range(data_pipe* pipe, const kx_range* given, kx_range* out) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->set_dispatcher_range ? t->set_dispatcher_range(pipe, given, out) : 0;
}

// 0 is also the answer when there is no handler, so it does not prove that the file is empty.
uint64_t pi_get_file_size(data_pipe* pipe) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->get_file_size ? t->get_file_size(pipe) : 0;
}

int pi_set_file_size(data_pipe* pipe, uint64_t size) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->set_file_size ? t->set_file_size(pipe, size) : 0;
}

int pi_get_data_buffer(data_pipe* pipe, char** buffer, uint32_t* length) {
  // Needs a non-null pipe, unlike the calls that go straight to table_of. The pool hook takes the
  // length before the buffer, the reverse of the slot's order.
  if (!pipe->_interface) return hook_dm_get_buffer_from_data_buffer(length, buffer);
  const pipe_function_table* t = table_of(pipe);
  // An interface with an empty slot does not fall back to the pool: the result is 0 with buffer
  // and length unchanged.
  return t && t->get_data_buffer ? t->get_data_buffer(pipe, buffer, length) : 0;
}

int pi_free_data_buffer(data_pipe* pipe, char** buffer, uint32_t length) {
  // Chooses by the same test as pi_get_data_buffer, so a buffer goes back the way it came as long
  // as the interface is not set or removed in between.
  if (!pipe->_interface) {
    hook_dm_free_buffer_to_data_buffer(length, buffer);
    return 0;
  }
  const pipe_function_table* t = table_of(pipe);
  return t && t->free_data_buffer ? t->free_data_buffer(pipe, buffer, length) : 0;
}

// Without a handler nothing takes the data: the result is 0 and *buffer is unchanged.
int pi_put_data(data_pipe* pipe, const kx_range* range, char** buffer, uint32_t data_length, uint32_t buffer_length,
                resource* source) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->put_data ? t->put_data(pipe, range, buffer, data_length, buffer_length, source) : 0;
}

int pi_notify_dispatch_data_finish(data_pipe* pipe) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->notify_dispatch_data_finish ? t->notify_dispatch_data_finish(pipe) : 0;
}

int pi_get_file_type(data_pipe* pipe) {
  const pipe_function_table* t = table_of(pipe);
  return t && t->get_file_type ? t->get_file_type(pipe) : 0;
}

int init_pipe_info(data_pipe* pipe, uint32_t type, resource* res, data_manager* owner_data) {
  // Wipes the list heads too, so a pipe that is used again must go through uninit_pipe_info first,
  // or the nodes in its lists are lost. The lists are initialised after this for the same reason.
  std::memset(static_cast<void*>(pipe), 0, sizeof *pipe);
  pipe->_type = type;
  pipe->_resource = res;
  pipe->_owner_data = owner_data;
  // The interface is attached later with dp_set_pipe_interface; until then, ranges given to the
  // pipe are stored as {0, 0}.
  pipe->_interface = nullptr;
  pipe->_state = PIPE_STATE_IDLE;
  pipe->_range_capable = 1;
  pipe->_seekable = 1;
  range_list_init(&pipe->_can_download_ranges);
  range_list_init(&pipe->_uncomplete_ranges);
  // The zero left by the wipe would read as a real time, so the marker is set explicitly.
  pipe->_last_activity_time = PIPE_NO_ACTIVITY;
  return 0;
}

// Releases just the two lists; the resource, interface and owner are borrowed pointers and stay as
// they are.
int uninit_pipe_info(data_pipe* pipe) {
  range_list_clear(&pipe->_can_download_ranges);
  range_list_clear(&pipe->_uncomplete_ranges);
  return 0;
}

// Keeps the flag's value as given, and pipe_is_err_get_buffer returns that same value, not a plain
// 0 or 1.
int pipe_set_err_get_buffer(data_pipe* pipe, uint32_t flag) {
  pipe->_buffer_wait = flag;
  return 0;
}

uint32_t pipe_is_err_get_buffer(const data_pipe* pipe) { return pipe->_buffer_wait; }

int dp_set_pipe_interface(data_pipe* pipe, pipe_interface* pi) {
  // Borrowed, so the interface must outlive its use by the pipe. Ranges already stored are not
  // converted again; changing to a table with another mapping would make them read back
  // differently.
  pipe->_interface = pi;
  return 0;
}

int32_t dp_get_pipe_file_index(const data_pipe* pipe) { return pi_get_file_index(pipe->_interface); }

int dp_get_download_range(data_pipe* pipe, kx_range* out) {
  *out = kx_range{0, 0};
  // An empty range skips the conversion: a table that shifts positions by 1000 would otherwise
  // turn {0, 0} into {1000, 0}.
  if (pipe->_download_range._num == 0) return 0;
  *out = to_pipe_form(pipe, &pipe->_download_range);
  return 0;
}

int dp_set_download_range(data_pipe* pipe, const kx_range* range) {
  // Replaces the earlier range outright; nothing is merged as in the two lists.
  pipe->_download_range = to_stored(pipe, range);
  return 0;
}

int dp_clear_download_range(data_pipe* pipe) {
  // Written directly, since the conversion might not map an empty range to {0, 0}.
  pipe->_download_range = kx_range{0, 0};
  return 0;
}

int dp_add_can_download_ranges(data_pipe* pipe, const kx_range* range) {
  // Converted before the add, so that the list holds stored positions alone and its ranges can be
  // compared with those of the uncomplete list.
  const kx_range stored = to_stored(pipe, range);
  return list_result(range_list_add_range(&pipe->_can_download_ranges, &stored, nullptr, nullptr));
}

uint32_t dp_get_can_download_ranges_list_size(const data_pipe* pipe) {
  return range_list_size(&pipe->_can_download_ranges);
}

int dp_clear_can_download_ranges_list(data_pipe* pipe) { return range_list_clear(&pipe->_can_download_ranges); }

int dp_add_uncomplete_ranges(data_pipe* pipe, const kx_range* range) {
  const kx_range stored = to_stored(pipe, range);
  return list_result(range_list_add_range(&pipe->_uncomplete_ranges, &stored, nullptr, nullptr));
}

int dp_delete_uncomplete_ranges(data_pipe* pipe, const kx_range* range) {
  // Must use the same conversion as the add, or the delete would cut at other positions than the
  // ones added.
  const kx_range stored = to_stored(pipe, range);
  return list_result(range_list_delete_range(&pipe->_uncomplete_ranges, &stored, nullptr, nullptr));
}

uint32_t dp_get_uncomplete_ranges_list_size(const data_pipe* pipe) {
  return range_list_size(&pipe->_uncomplete_ranges);
}

int dp_clear_uncomplete_ranges_list(data_pipe* pipe) { return range_list_clear(&pipe->_uncomplete_ranges); }

// Reads the first range and leaves it in the list; the caller removes it with
// dp_delete_uncomplete_ranges when it is taken.
int dp_get_uncomplete_ranges_head_range(data_pipe* pipe, kx_range* out) {
  *out = kx_range{0, 0};
  kx_range_node* head = nullptr;
  const int rc = list_result(range_list_get_head_node(&pipe->_uncomplete_ranges, &head));
  // An empty list is no error as such: with rc 0 and no head, out stays {0, 0}, so the caller
  // checks _num as well as the result.
  if (rc != 0 || !head) return rc;
  const kx_range stored{head->_index, head->_num};
  *out = to_pipe_form(pipe, &stored);
  return 0;
}

int dp_adjust_uncomplete_2_can_download_ranges(data_pipe* pipe) {
  // Both lists are in stored form, so they can be adjusted against each other without a
  // conversion.
  return list_result(range_list_adjust(&pipe->_uncomplete_ranges, &pipe->_can_download_ranges));
}

void* dp_get_task_ptr(data_pipe* pipe) {
  // The type test comes first and covers a null pipe, which counts as PIPE_INTERFACE_TYPE_NONE, so
  // _owner_data is read from a real pipe.
  if (pi_get_pipe_interface_type(pipe) != PIPE_INTERFACE_TYPE_TASK || !pipe->_owner_data) return nullptr;
  return hook_dm_get_task_ptr(pipe->_owner_data);
}

int init_resource_info(resource* res, uint32_t type) {
  // The level outlives the wipe, so it must hold a proper value before the call, even in a new
  // record. A resource at level 3 with two errors comes out at level 3 with none.
  const uint32_t level = res->_level;
  std::memset(static_cast<void*>(res), 0, sizeof *res);
  res->_type = type;
  res->_max_retry_times = RESOURCE_DEFAULT_MAX_RETRY_TIMES;
  res->_level = level;
  return 0;
}

// The base record owns nothing that needs freeing.
int uninit_resource_info(resource*) { return 0; }

// Returns the count with this error included: 1 for the first one after init_resource_info.
uint32_t inc_resource_error_times(resource* res) { return ++res->_error_times; }

uint32_t get_resource_type(const resource* res) { return res->_type; }

// May be called before init_resource_info, which keeps the level, unlike the state, error code and
// retry limit.
int set_resource_level(resource* res, uint32_t level) {
  res->_level = level;
  return 0;
}

uint32_t get_resource_level(const resource* res) { return res->_level; }

int set_resource_state(resource* res, uint32_t state) {
  res->_state = state;
  return 0;
}

uint32_t get_resource_state(const resource* res) { return res->_state; }

// Leaves _state alone; a caller that reports a failure sets both.
int set_resource_err_code(resource* res, uint32_t code) {
  res->_error_code = code;
  return 0;
}

// Call it after init_resource_info, which puts the default limit back.
int set_resource_max_retry_time(resource* res, uint32_t times) {
  res->_max_retry_times = times;
  return 0;
}
