#include "toolkit/window/window_manager.h"

#include <new>

#include "toolkit/eui/eui_thread.h"
#include "toolkit/widget/widget.h"

namespace {

class Locked {
 public:
  explicit Locked(WINDOW_MANAGER* m) : m_(m) { eui_thread_lock(m_->mutex); }
  ~Locked() { eui_thread_unlock(m_->mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  WINDOW_MANAGER* m_;
};

}  // namespace

WINDOW_MANAGER* create_window_manager() { return new (std::nothrow) WINDOW_MANAGER{}; }

int init_window_manager(WINDOW_MANAGER* manager) {
  if (!manager) return 1;
  manager->mutex = eui_create_mutex_object();
  if (!manager->mutex) return 1;
  list_init(&manager->windows);
  list_init(&manager->modal_windows);
  manager->internal_id_counter = 0;
  return 0;
}

int uninit_window_manager(WINDOW_MANAGER* manager) {
  if (!manager || !manager->mutex) return 0;
  {
    Locked g(manager);
    list_clear(&manager->windows);
    list_clear(&manager->modal_windows);
    manager->registered.clear();
    manager->registered_widgets.clear();
    manager->active_window = nullptr;
    manager->capture_widget = nullptr;
  }
  eui_destroy_mutex_object(manager->mutex);
  manager->mutex = nullptr;
  return 0;
}

void destroy_window_manager(WINDOW_MANAGER* manager) { delete manager; }

int get_new_internal_id(WINDOW_MANAGER* manager) {
  if (!manager || !manager->mutex) return 0;
  Locked g(manager);
  return ++manager->internal_id_counter;
}

int regist_new_widget(WINDOW_MANAGER* manager, WIDGET* widget) {
  if (!manager || !manager->mutex || !widget) return 1;
  Locked g(manager);
  manager->registered[widget->internal_id] = widget;
  manager->registered_widgets[widget] = widget->internal_id;
  return 0;
}

int unregist_old_widget(WINDOW_MANAGER* manager, WIDGET* widget) {
  if (!manager || !manager->mutex || !widget) return 1;
  Locked g(manager);
  auto it = manager->registered_widgets.find(widget);
  if (it == manager->registered_widgets.end()) return 0;
  manager->registered.erase(it->second);
  manager->registered_widgets.erase(it);
  return 0;
}

int test_widget_valid(WINDOW_MANAGER* manager, const WIDGET* widget) {
  if (!manager || !manager->mutex || !widget) return 0;
  Locked g(manager);
  return manager->registered_widgets.count(widget) ? 1 : 0;
}

int test_widget_valid_by_internal_id(WINDOW_MANAGER* manager, int internal_id) {
  return get_widget_by_internal_id(manager, internal_id) ? 1 : 0;
}

WIDGET* get_widget_by_internal_id(WINDOW_MANAGER* manager, int internal_id) {
  if (!manager || !manager->mutex) return nullptr;
  Locked g(manager);
  auto it = manager->registered.find(internal_id);
  return it == manager->registered.end() ? nullptr : it->second;
}

int set_capture_widget(WINDOW_MANAGER* manager, WIDGET* widget) {
  if (manager) manager->capture_widget = widget;
  return 0;
}

WIDGET* get_widget_captured(WINDOW_MANAGER* manager) { return manager ? manager->capture_widget : nullptr; }
