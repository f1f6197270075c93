#pragma once
// The engine table the application registers with the task manager.
struct iev_table;

const iev_table* app_engine_table();
// Whether this build of the engine has its user-action reporter.
bool app_engine_has_reporter();
