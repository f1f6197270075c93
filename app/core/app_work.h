#pragma once
// The application's outstanding asynchronous work (requests, fetches, posts,
// player opens), counted from start to delivery so that a scripted run can
// wait until everything has landed.
void app_work_begin();
void app_work_end();
int app_work_outstanding();
