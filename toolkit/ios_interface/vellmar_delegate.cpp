/*
 * Runs the application on the platform's main loop. Launch builds the timer list, event queue,
 * window and network monitors, and the later life-cycle calls are passed on to the application. A
 * posted event goes into the queue with pushEvent; armPump then enqueues a notification that
 * VellmarView receives, and processEvent takes one event and dispatches it. Timers live in a list
 * of VellmarTimer objects, each tied to the run loop it was made on. The volume functions at the
 * end listen to the audio session and report levels to the delegate.
 */
#include "toolkit/ios_interface/vellmar_delegate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/audio_session.h"
#include "platform/device.h"
#include "platform/input.h"
#include "runtime/common/log.h"
#include "toolkit/audio/audio_service_impl.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/event/event_queue.h"
#include "toolkit/event/os_event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/vellmar_network.h"
#include "toolkit/ios_interface/view_controller.h"

namespace {

// The first delegate constructed, until it is destroyed; one made meanwhile does not replace it.
std::atomic<VellmarDelegate*> g_delegate{nullptr};
// Set once the first loop notification was enqueued.
std::atomic<bool> g_event_flag{false};
// Set after the first activation, cleared when the delegate is destroyed.
std::atomic<bool> g_ignore_first_launch_flag{false};

// Before the application reads its paths the device's version text stands in.
bool old_os() {
  // Only the leading number is compared: "3.1.3" reads as 3 and counts as old, "4.0" reads as 4
  // and does not. An empty text is not old.
  const char* v = get_os_version();
  const std::string text = v ? v : plat::Device::shared().os_version();
  return !text.empty() && std::atoi(text.c_str()) <= 3;
}

// A queued event that cannot be processed any more: its sender is woken, or
// it is destroyed.
void finish_or_destroy(EVENT* e) {
  // An event marked for manual destruction still belongs to its sender, so it must not be freed
  // here.
  if (get_event_manual_destroy(e))
    set_event_finish(e);
  else
    destroy_event(e);
}

}  // namespace

// ---- VellmarTimer ----

VellmarTimer::~VellmarTimer() {
  if (mTimer_) deleteTimer();
}

// The loop current on the calling thread fires the timer. It is remembered so that deleteTimer
// cancels on that same loop.
void VellmarTimer::addTimer(WIDGET* widget, int timer_id, double seconds) {
  mWidget_ = widget;
  mTimerId_ = timer_id;
  loop_ = &plat::RunLoop::current();
  // The loop keeps the callback alive while it runs, and a timer cancelled
  // during a pass does not fire later in it: the tick may remove this timer.
  mTimer_ = loop_->add_timer(seconds, [this] { callBackProcessFun(); });
}

void VellmarTimer::callBackProcessFun() {
  // Nothing of this object is read after the tick: its handlers may free it.
  process_os_timer(mWidget_, mTimerId_);
}

// May be called again: the handle is zeroed, so a second call cancels nothing and the destructor
// skips it.
void VellmarTimer::deleteTimer() {
  mWidget_ = nullptr;
  mTimerId_ = 0;
  if (mTimer_ && loop_) loop_->cancel_timer(mTimer_);
  mTimer_ = 0;
}

// ---- VellmarView ----

VellmarView::VellmarView(plat::Rect frame) : plat::View(frame) {
  set_opaque(false);
  set_multiple_touch_enabled(true);
  set_background_color(0);
  plat::NotificationCenter::default_center().add_observer(
      this, kVellmarNotification, nullptr, [this](const plat::Notification& n) { getCustomEvent(n); });
}

VellmarView::~VellmarView() {
  // The observer's callback holds a bare pointer to this view, so it must be gone before the view
  // is.
  plat::NotificationCenter::default_center().remove_observers(this);
  iWidget_ = nullptr;
}

// Handles one event per notification and then returns to the run loop, so a long queue does not
// hold up the loop's other work.
void VellmarView::getCustomEvent(const plat::Notification& n) {
  if (!n.object) return;
  VellmarDelegate* d = VellmarDelegate::shared();
  if (!d) return;
  d->processEvent();
  if (!get_module_custom_data()) return;  // the toolkit stopped: so does the loop
  // Re-armed only while events wait; a post arms it again, so an idle
  // application sleeps in its run loop.
  if (EVENT_QUEUE* q = d->eventQueue(); q && get_queue_state(q) != 0) d->armPump();
}

// ---- VellmarDelegate ----

VellmarDelegate::VellmarDelegate() {
  VellmarDelegate* expected = nullptr;
  // Registers this delegate only if none is registered yet.
  g_delegate.compare_exchange_strong(expected, this);
}

VellmarDelegate::~VellmarDelegate() {
  // Teardown runs while the delegate is still registered, so shared() and from() keep working for
  // code it calls.
  dealloc();
  VellmarDelegate* expected = this;
  g_delegate.compare_exchange_strong(expected, nullptr);
}

VellmarDelegate* VellmarDelegate::shared() { return g_delegate.load(); }

// The handle is only compared, never dereferenced, so a pointer to some other object simply gives
// null.
VellmarDelegate* VellmarDelegate::from(void* object) {
  VellmarDelegate* d = g_delegate.load();
  return object && object == d ? d : nullptr;
}

bool VellmarDelegate::eventFlag() { return g_event_flag.load(); }
bool VellmarDelegate::ignoreFirstLaunchFlag() { return g_ignore_first_launch_flag.load(); }

bool VellmarDelegate::applicationDidFinishLaunchingWithOptions() {
  notifyTransportMode_.store(0);
  if (preparationInit() != 0) return true;
  mainLoop_.store(plat::RunLoop::main() ? plat::RunLoop::main() : &plat::RunLoop::current());
  // Both queues and the root view exist before initApplication, so the application can add timers,
  // post events and attach views while it builds itself.
  initTimerQueue();
  initEventQueue();
  window_ = plat::Ref<plat::Window>::adopt(new plat::Window(plat::Device::shared().application_frame()));
  controller_ = plat::Ref<ViewController>::adopt(new ViewController());
  context_ = plat::Ref<VellmarView>(controller_->view());
  // A bare pointer for armPump; context_ holds the reference, and dealloc clears this pointer
  // before dropping it.
  pumpObject_.store(context_.get());
  if (initApplication() != 0) {
    clearTimerQueue();
    unInitEventQueue();
    return false;
  }
  prevNetStatus_ = curNetStatus_ = 0;
  // The observer is in place before either monitor starts, so a change reported from then on is
  // received. The direct update after each start picks up the present status without waiting for a
  // change.
  plat::NotificationCenter::default_center().add_observer(
      this, kNetworkReachabilityChangedNotification, nullptr,
      [this](const plat::Notification& n) { vellmarNetworkChanged(n); });
  wifiReach_ = plat::Ref<VellmarNetwork>::adopt(VellmarNetwork::vellmarNetworkForLocalWiFi());
  if (wifiReach_) {
    wifiReach_->startNotifier();
    updateWithVellmarNetwork(wifiReach_.get());
  }
  gprs3GReach_ = plat::Ref<VellmarNetwork>::adopt(VellmarNetwork::vellmarNetworkForInternetConnection());
  if (gprs3GReach_) {
    gprs3GReach_->startNotifier();
    updateWithVellmarNetwork(gprs3GReach_.get());
  }
  window_->add_subview(context_.get());
  window_->make_key_and_visible();
  // A windowing backend's keys reach the keyboard input window.
  plat::set_key_record_sink(
      [](int event_id, int vk, int fk) { process_os_key(nullptr, event_id, vk, fk); });
  if (old_os()) plat::Device::shared().set_idle_timer_disabled(true);
  // Events posted while the application built itself wait for the pump.
  if (EVENT_QUEUE* q = eventQueue(); q && get_queue_state(q) != 0) armPump();
  return true;
}

void VellmarDelegate::applicationWillResignActive() {
  unitSystemVolume();
  pausedApplication();
}

// The first activation after launch only sets the flag, as nothing has been paused yet. Later ones
// undo applicationWillResignActive: launch, activate, resign, activate sets up the volume and
// resumes once, at the second activation.
void VellmarDelegate::applicationDidBecomeActive() {
  if (old_os()) plat::Device::shared().set_idle_timer_disabled(true);
  if (g_ignore_first_launch_flag.load()) {
    initSystemVolume();
    resumeApplication();
  }
  g_ignore_first_launch_flag.store(true);
}

void VellmarDelegate::applicationDidEnterBackground() { backgroudApplication(); }
void VellmarDelegate::applicationWillEnterForeground() { foregroudApplication(); }

void VellmarDelegate::applicationWillTerminate() {
  exitApplication();
  curNetStatus_ = prevNetStatus_ = 0;
}

// Runs once, whether called directly or by the destructor. The pump target is cleared first so
// that no new notification is enqueued. Timers and the event queue go before unInitApplication, so
// an event pushed during it finds no queue and is finished or destroyed at once. The monitors and
// views are dropped last.
void VellmarDelegate::dealloc() {
  if (dealloc_done_) return;
  dealloc_done_ = true;
  pumpObject_.store(nullptr);
  plat::set_key_record_sink(nullptr);
  curNetStatus_ = prevNetStatus_ = 0;
  plat::NotificationCenter::default_center().remove_observers(this);
  clearTimerQueue();
  unInitEventQueue();
  unInitApplication();
  g_ignore_first_launch_flag.store(false);
  gprs3GReach_.reset();
  wifiReach_.reset();
  controller_.reset();
  if (context_) context_->remove_from_superview();
  context_.reset();
  window_.reset();
}

// A widget and id name at most one timer: adding the pair again cancels the running timer and
// starts afresh with the new interval. The list keeps the reference from creation, and whoever
// takes a timer off the list releases it.
int VellmarDelegate::addTimer(WIDGET* widget, int timer_id, int milliseconds) {
  if (!timer_queue_ready_) initTimerQueue();
  for (t_list_node* n = list_begin(&timerQueue_); n != list_end(&timerQueue_); n = n->_nxt_node) {
    auto* t = static_cast<VellmarTimer*>(n->_data);
    if (!t || t->mWidget() != widget || t->mTimerId() != timer_id) continue;
    t->deleteTimer();
    t->release();
    list_erase(&timerQueue_, n);
    // The walk must stop here, since its node has just been erased.
    break;
  }
  auto* t = new VellmarTimer();
  // Dividing by 1000.0 keeps the fraction: 250 ms becomes 0.25 s, where an integer division would
  // give 0.
  t->addTimer(widget, timer_id, milliseconds / 1000.0);
  list_push(&timerQueue_, t);
  return 0;
}

// Answers 0 also when no such timer exists, so callers need not know whether it is still there.
int VellmarDelegate::removeTimer(WIDGET* widget, int timer_id) {
  if (!timer_queue_ready_) return 0;
  for (t_list_node* n = list_begin(&timerQueue_); n != list_end(&timerQueue_); n = n->_nxt_node) {
    auto* t = static_cast<VellmarTimer*>(n->_data);
    if (!t || t->mWidget() != widget || t->mTimerId() != timer_id) continue;
    list_erase(&timerQueue_, n);
    t->deleteTimer();
    t->release();
    break;
  }
  return 0;
}

int VellmarDelegate::removeWidgetTimer(WIDGET* widget) {
  if (!timer_queue_ready_) return 0;
  for (t_list_node* n = list_begin(&timerQueue_); n != list_end(&timerQueue_);) {
    // Read before the erase, which takes the node away; the walk goes on because a widget may have
    // several timers.
    t_list_node* next = n->_nxt_node;
    auto* t = static_cast<VellmarTimer*>(n->_data);
    if (t && t->mWidget() == widget) {
      list_erase(&timerQueue_, n);
      t->deleteTimer();
      t->release();
    }
    n = next;
  }
  return 0;
}

// Guarded because initialising a list in use would lose its timers; addTimer also calls this when
// launch has not.
void VellmarDelegate::initTimerQueue() {
  if (timer_queue_ready_) return;
  list_init(&timerQueue_);
  timer_queue_ready_ = true;
}

// Leaves the list empty but still initialised, so timers can be added afterwards.
void VellmarDelegate::clearTimerQueue() {
  if (!timer_queue_ready_) return;
  // Taken off the list first: a timer's teardown never sees a half-walked list.
  while (list_size(&timerQueue_) > 0) {
    void* p = nullptr;
    list_pop(&timerQueue_, &p);
    if (auto* t = static_cast<VellmarTimer*>(p)) {
      t->deleteTimer();
      t->release();
    }
  }
}

// Keeps an existing queue. When creation or initialisation fails the pointer stays null, and
// pushEvent then disposes of events instead of queuing them.
void VellmarDelegate::initEventQueue() {
  if (eventQueue()) return;
  EVENT_QUEUE* q = create_event_queue();
  if (q && init_event_queue(q) != 0) {
    destroy_event_queue(q);
    q = nullptr;
  }
  eventQueue_.store(q);
}

void VellmarDelegate::unInitEventQueue() {
  // The pointer is swapped out before the queue is freed, so a second call finds null and frees
  // nothing twice.
  EVENT_QUEUE* q = eventQueue_.exchange(nullptr);
  if (!q) return;
  uninit_event_queue(q);
  destroy_event_queue(q);
}

void VellmarDelegate::pushEvent(EVENT* event) {
  if (!event) return;
  EVENT_QUEUE* q = eventQueue();
  if (q)
    push_event(q, event);
  else
    finish_or_destroy(event);  // a waiting sender still gets its event back
}

void VellmarDelegate::processEvent() {
  EVENT_QUEUE* q = eventQueue();
  EVENT* e = nullptr;
  if (!q || !try_pop_event(q, &e) || !e) return;
  // Without the module, its dispatcher or its translator the event cannot be delivered, but it
  // must still be finished or destroyed so that a waiting sender is released.
  if (!_module || !get_module_event_dispatcher() || !get_module_event_translator()) {
    finish_or_destroy(e);
    return;
  }
  process_os_queued_event(e);
}

// Before launch has stored a loop, the platform's main loop is used. Without a target view nothing
// is enqueued: events posted that early stay queued until launch arms the pump at its end.
void VellmarDelegate::armPump() {
  plat::RunLoop* loop = mainLoop();
  if (!loop) loop = plat::RunLoop::main();
  if (!loop) return;
  const void* object = pumpObject_.load();
  if (!object) return;
  loop->enqueue_notification(kVellmarNotification, object,
                             getNotifyTransportMode() ? plat::PostingStyle::Asap : plat::PostingStyle::WhenIdle);
  g_event_flag.store(true);
}

void VellmarDelegate::updateWithVellmarNetwork(VellmarNetwork* monitor) {
  if (!monitor) return;
  const int status = monitor->currentVellmarNetworkStatus();
  // Both monitors share one pair of statuses, and a repeated status is not reported. Starting from
  // 0, a first status of 2 is reported as (2, 0), and a following 1 as (1, 2).
  if (status == curNetStatus_) return;
  prevNetStatus_ = curNetStatus_;
  curNetStatus_ = status;
  notifyNetworkStatusOrTypeHasBeenChanged(curNetStatus_, prevNetStatus_);
}

void VellmarDelegate::vellmarNetworkChanged(const plat::Notification& n) {
  // The notification carries an untyped pointer, so its class is checked before the cast below.
  if (!VellmarNetwork::isVellmarNetwork(n.object)) {
    kx_log_error("*** Assertion failure in -[VellmarDelegate vellmarNetworkChanged:]\n"
                         "Invalid parameter not satisfying: %s\n",
                 "[curReach isKindOfClass: [VellmarNetwork class]]");
    return;
  }
  updateWithVellmarNetwork(static_cast<VellmarNetwork*>(const_cast<void*>(n.object)));
}

// ---- volume ----

namespace {

constexpr uint32_t kVolumeProperties[] = {plat::kAudioRouteChange, plat::kCurrentHardwareOutputVolume,
                                          plat::kOverrideSpeaker};

// The delegate is looked up through the module's custom data, so a level arriving while the
// toolkit has none is dropped.
void report_volume(float v) {
  if (VellmarDelegate* d = VellmarDelegate::from(get_module_custom_data())) d->volumeHasChanged(v);
}

}  // namespace

// Ends by reading the level once, so the application learns it without waiting for a change. Each
// call is paired with unitSystemVolume, which runs when the application stops being active.
int initSystemVolume() {
  plat::AudioSession& s = plat::AudioSession::shared();
  s.initialize();
  s.set_active(true);
  restore_audio_service_impl();
  for (uint32_t p : kVolumeProperties) s.add_property_listener(p, myAudioSessionPropertyListener, nullptr);
  return updateCurrentSystemVolume();
}

int unitSystemVolume() {
  plat::AudioSession& s = plat::AudioSession::shared();
  s.set_active(false);
  // Removes the same property and function pairs that initSystemVolume added, so pausing and
  // resuming do not pile up listeners.
  for (uint32_t p : kVolumeProperties) s.remove_property_listener(p, myAudioSessionPropertyListener);
  return 0;
}

int updateCurrentSystemVolume() {
  plat::AudioSession& s = plat::AudioSession::shared();
  float v = 0.0f;
  uint32_t size = sizeof v;
  s.get_property(plat::kAudioRouteChange, &size, &v);
  // Written as a negation so that a NaN also moves on to the next property. The size is set again
  // before each query because the call receives it by pointer and may change it.
  if (!(v > 0)) {
    size = sizeof v;
    s.get_property(plat::kOverrideSpeaker, &size, &v);
  }
  if (!(v > 0)) {
    size = sizeof v;
    s.get_property(plat::kCurrentHardwareOutputVolume, &size, &v);
  }
  report_volume(v);
  return 0;
}

// Takes only four-byte values of the listed properties and ignores the rest. The bytes are copied
// into a float because the untyped pointer promises no alignment.
void myAudioSessionPropertyListener(void*, uint32_t property, uint32_t size, const void* value) {
  if (size != 4 || !value) return;
  bool known = false;
  for (uint32_t p : kVolumeProperties) known = known || p == property;
  if (!known) return;
  float v;
  std::memcpy(&v, value, sizeof v);
  report_volume(v);
}
