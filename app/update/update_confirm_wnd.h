#pragma once
// The update prompt: a modal window over the main frame with the update
// button and, unless the update is required (rule 3), "使用旧版".
struct update_version_record;
struct WIDGET;
struct CANVAS;
struct KX_RECT;

constexpr int UPDATE_WND_ID = 849000;
constexpr int UPDATE_LOGO_ID = 849010;
constexpr int UPDATE_BUTTON_ID = 70014;

// Takes the record: it lives as the prompt's data, or is freed when no
// prompt is shown (rule not 1 to 3, or a prompt was shown in this process). 0.
int update_pop_window(update_version_record* record);

int update_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int update_mirelo_logo_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int update_page_logo_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int _update_close_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int update_open_appStore(WIDGET* w, int event_id, void* param, int* stop);
int update_close_wnd(WIDGET* w, int event_id, void* param, int* stop);

// Tests: forget that a prompt was shown.
void update_reset_prompt_for_test();
