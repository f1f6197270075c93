#pragma once
// The engine HTTP client's calls that its pipes make. Until the client runs,
// they answer as for a request that is gone: no header taken, no POST body.
#include <cstdint>

struct data_pipe;
struct http_response_header;

int mini_http_set_header(data_pipe* pipe, http_response_header* header, uint32_t status);
// The next piece of the POST body; *len 0 when there is none.
int mini_http_get_post_data(data_pipe* pipe, char** piece, uint32_t* len);
// Bytes of the body that went out; *finished 1 once the whole body is out.
int mini_http_notify_sent_data(data_pipe* pipe, uint32_t sent, int* finished);
