#pragma once
// Small transfers for tests of code that sends through the task manager's
// evm_post_mini_file_to_url and evm_get_mini_file_from_url, without the task
// manager: each request is made on loopback on a thread of its own, which then
// calls the request's callback, as the manager's thread would. The request
// record is copied; its URL, body and reply buffer are read through their
// pointers while the transfer runs, as the manager does. Results: 0 for a
// complete 2xx answer, the status for another, 102411 when the answer does
// not fit the reply buffer, -1 when the connection failed or broke off. A GET
// into a file writes "<name>.part" in the directory and renames it over the
// name only after success.
#include <cstdint>

#include "evm/download_manager/mini_task.h"

namespace kxtest {

int32_t mini_post(evm_mini_http_param* param);
int32_t mini_get(evm_mini_http_param* param);
// Waits until every transfer started so far has called back.
void mini_join();

}  // namespace kxtest
