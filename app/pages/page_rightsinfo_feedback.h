#pragma once
// The settings and about page (placeholder until built): opening it shows
// nothing yet.
struct WINDOW;
struct page_rightsinfo_feedback;

int page_rightsinfo_feedback_create(page_rightsinfo_feedback** out);
// Takes the page.
int page_rightsinfo_feedback_init(page_rightsinfo_feedback* page, WINDOW* main_window);
