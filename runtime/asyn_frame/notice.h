#pragma once
// Notices: non-blocking pipes whose bytes wake a waiting thread.

// Writes one wake-up byte to a notice's write end; 0, or the system error.
int notice_impl(int write_end);

// Start and stop of the notices module (the simple events' creation state).
int init_event_module();
int uninit_event_module();
