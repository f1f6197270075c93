#pragma once
// The two modal windows every screen shares: a message window with a title,
// a message and one to three buttons, and the network-problem window (OK,
// retry, local videos). Each reports the pressed button to the caller's
// callback and then destroys itself; at most one of each kind is open.
#include <cstdint>

// (button index from 0, caller's data). Network-problem window: 0 OK,
// 1 retry, 2 local videos.
typedef int (*app_common_msg_callback)(int button, void* data);

// 0; -1 when a message window is open, the count is 0 or above 3, or memory
// is short. Titles and messages over 255 bytes and faces over 31 are cut.
int app_common_show_msg_wnd(const char* title, const char* message, uint32_t button_count,
                            app_common_msg_callback callback, const char* const* button_texts, void* data,
                            int landscape);
// Takes the open message window away unanswered when it was opened with
// this data (a screen left by another way than its dialog); 0 when it did.
int app_common_close_msg_wnd(void* data);
// 0; -1 when such a window is open or memory is short.
int app_common_show_network_problem_wnd(app_common_msg_callback callback, void* data);
