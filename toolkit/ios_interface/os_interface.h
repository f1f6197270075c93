#pragma once
// The application delegate's entries that the toolkit core calls.
struct EVENT;

// Hands the event to the delegate's queue: 0, or 1 when there is no queue
// (the event stays with the caller).
int os_post_event(void* delegate, EVENT* event, int size);
// The device orientation reported by the platform.
int os_get_button_mode(void* delegate);
// The delegate's root view, under which views without a parent go.
void* os_get_root_view(void* delegate);
