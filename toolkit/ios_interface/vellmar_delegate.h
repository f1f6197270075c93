#pragma once
// The application delegate base class: it builds the main window, the root
// view controller and the root view, owns the toolkit's event queue and the
// widget timers, watches the network and the output volume, and turns all
// of it into hooks the application overrides. The root view runs the
// toolkit's main loop: one queued event per pass of the UI thread's loop.
#include <atomic>
#include <cstdint>

#include "platform/application.h"
#include "platform/notification.h"
#include "platform/object.h"
#include "platform/run_loop.h"
#include "platform/view.h"
#include "runtime/common/list.h"

struct EVENT;
struct EVENT_QUEUE;
struct WIDGET;
class ViewController;
class VellmarNetwork;

constexpr const char* kVellmarNotification = "VellmarNotification";

// One repeating platform timer for a (widget, timer id), on the run loop of
// the thread that started it.
class VellmarTimer : public plat::Object {
 public:
  VellmarTimer() = default;
  void addTimer(WIDGET* widget, int timer_id, double seconds);
  // Each tick processes event 275 for the widget at once.
  void callBackProcessFun();
  void deleteTimer();

  WIDGET* mWidget() const { return mWidget_; }
  int mTimerId() const { return mTimerId_; }
  plat::RunLoop::TimerId mTimer() const { return mTimer_; }
  plat::RunLoop* loop() const { return loop_; }

 protected:
  ~VellmarTimer() override;

 private:
  WIDGET* mWidget_ = nullptr;
  int32_t mTimerId_ = 0;
  plat::RunLoop::TimerId mTimer_ = 0;
  plat::RunLoop* loop_ = nullptr;
};

// The root view. It shows only its background and leaves touches to the
// widget views above it; it observes "VellmarNotification" and lets the
// delegate run one queued event per delivery.
class VellmarView : public plat::View {
 public:
  explicit VellmarView(plat::Rect frame);

  void getCustomEvent(const plat::Notification& n);

  void* getWidgetPointer() const { return iWidget_; }
  int getAttr() const { return iAttr_; }
  void* widget_pointer() const override { return iWidget_; }
  int attr() const override { return iAttr_; }
  int layered() const { return layered_; }
  void setLayered(int v) { layered_ = v; }
  void setAttr(int v) { iAttr_ = v; }
  plat::Point firstTouch() const { return firstTouch_; }
  void setFirstTouch(plat::Point p) { firstTouch_ = p; }
  plat::Point lastTouch() const { return lastTouch_; }
  void setLastTouch(plat::Point p) { lastTouch_ = p; }

  void touches_began(const plat::TouchSet&, const plat::TouchEvent&) override {}
  void touches_moved(const plat::TouchSet&, const plat::TouchEvent&) override {}
  void touches_ended(const plat::TouchSet&, const plat::TouchEvent&) override {}
  void touches_cancelled(const plat::TouchSet&, const plat::TouchEvent&) override {}

 protected:
  ~VellmarView() override;

 private:
  void* iWidget_ = nullptr;
  int32_t layered_ = 0;
  int32_t iAttr_ = 0;
  plat::Point firstTouch_{};
  plat::Point lastTouch_{};
};

class VellmarDelegate : public plat::AppDelegate {
 public:
  VellmarDelegate();
  ~VellmarDelegate() override;
  VellmarDelegate(const VellmarDelegate&) = delete;
  VellmarDelegate& operator=(const VellmarDelegate&) = delete;

  // The live delegate of the process, or null. Only one exists at a time.
  static VellmarDelegate* shared();
  // `object` when it is the live delegate, else null.
  static VellmarDelegate* from(void* object);

  // Hooks, with the defaults.
  virtual int preparationInit() { return 0; }
  virtual int initApplication() { return 0; }
  virtual int unInitApplication() { return 0; }
  virtual int backgroudApplication() { return 0; }
  virtual int foregroudApplication() { return 0; }
  virtual int pausedApplication() { return 0; }
  virtual int resumeApplication() { return 0; }
  virtual int exitApplication() { return 0; }
  virtual int volumeHasChanged(float volume) {
    (void)volume;
    return 0;
  }
  virtual bool shouldOrientation(int orientation) {
    (void)orientation;
    return true;
  }
  virtual void notifyNetworkStatusOrTypeHasBeenChanged(int current, int previous) {
    (void)current;
    (void)previous;
  }

  // Platform callbacks.
  bool applicationDidFinishLaunchingWithOptions();
  void applicationWillResignActive();
  void applicationDidBecomeActive();
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();
  // The teardown of the delegate's destruction; runs once, before the
  // derived parts are gone (the driver calls it, then destroys).
  void dealloc();

  bool did_finish_launching() override { return applicationDidFinishLaunchingWithOptions(); }
  void will_resign_active() override { applicationWillResignActive(); }
  void did_become_active() override { applicationDidBecomeActive(); }
  void did_enter_background() override { applicationDidEnterBackground(); }
  void will_enter_foreground() override { applicationWillEnterForeground(); }
  void will_terminate() override { applicationWillTerminate(); }
  void will_destroy() override { dealloc(); }

  int getNotifyTransportMode() const { return notifyTransportMode_.load(); }
  int setNotifyTransportMode(int mode) {
    notifyTransportMode_.store(static_cast<uint8_t>(mode));
    return 0;
  }
  int getCurNetStatus() const { return curNetStatus_; }
  void setCurNetStatus(int s) { curNetStatus_ = s; }
  int getPrevNetStatus() const { return prevNetStatus_; }
  void setPrevNetStatus(int s) { prevNetStatus_ = s; }

  int addTimer(WIDGET* widget, int timer_id, int milliseconds);
  int removeTimer(WIDGET* widget, int timer_id);
  int removeWidgetTimer(WIDGET* widget);
  void initTimerQueue();
  void clearTimerQueue();
  void initEventQueue();
  void unInitEventQueue();
  // From any thread.
  void pushEvent(EVENT* event);
  // Runs at most one queued event. UI thread only.
  void processEvent();
  // Makes sure a loop notification is pending on the main loop. Thread-safe.
  void armPump();
  void updateWithVellmarNetwork(VellmarNetwork* monitor);
  void vellmarNetworkChanged(const plat::Notification& n);

  plat::Window* window() const { return window_.get(); }
  VellmarView* context() const { return context_.get(); }
  ViewController* controller() const { return controller_.get(); }
  tagLIST* timerQueue() { return &timerQueue_; }
  EVENT_QUEUE* eventQueue() const { return eventQueue_.load(); }
  VellmarNetwork* gprs3GReach() const { return gprs3GReach_.get(); }
  VellmarNetwork* wifiReach() const { return wifiReach_.get(); }
  VellmarNetwork* hostReach() const { return hostReach_.get(); }
  void* btn_handler() const { return btn_handler_; }
  void setBtn_handler(void* p) { btn_handler_ = p; }
  void* self_data() const { return self_data_; }
  void setSelf_data(void* p) { self_data_ = p; }
  // The loop the pump runs on: the main loop when launched.
  plat::RunLoop* mainLoop() const { return mainLoop_.load(); }

  // Whether the first loop notification was enqueued.
  static bool eventFlag();
  static bool ignoreFirstLaunchFlag();

 private:
  plat::Ref<plat::Window> window_;
  plat::Ref<plat::View> volumeView_;
  plat::Ref<VellmarView> context_;
  plat::Ref<ViewController> controller_;
  tagLIST timerQueue_{};
  std::atomic<EVENT_QUEUE*> eventQueue_{nullptr};
  plat::Ref<VellmarNetwork> hostReach_;
  plat::Ref<VellmarNetwork> gprs3GReach_;
  plat::Ref<VellmarNetwork> wifiReach_;
  int32_t curNetStatus_ = 0;
  int32_t prevNetStatus_ = 0;
  std::atomic<uint8_t> notifyTransportMode_{0};
  void* btn_handler_ = nullptr;
  void* self_data_ = nullptr;
  std::atomic<plat::RunLoop*> mainLoop_{nullptr};
  // The loop notification's object (the root view), read by posting threads.
  std::atomic<const void*> pumpObject_{nullptr};
  bool timer_queue_ready_ = false;
  bool dealloc_done_ = false;
};

// The output-volume watch.
int initSystemVolume();
int unitSystemVolume();
int updateCurrentSystemVolume();
void myAudioSessionPropertyListener(void* client, uint32_t property, uint32_t size, const void* value);
