#pragma once
// Start-up and shut-down of the application, and its delegate.
#include <cstdint>

#include "toolkit/ios_interface/vellmar_delegate.h"

struct EUI_INSTANCE;

struct app_record {
  uint32_t state;  // 1 once app_init succeeded
  EUI_INSTANCE* instance;
};

int app_create(app_record** out);
int app_pre_init(app_record* record, void* delegate);
int app_init(app_record* record);
int app_uninit(app_record* record);
int app_destroy(app_record* record);
int _app_uninit_interface_engine();
// Fills the screens' layout tables for a screen size.
int app_init_table(int width, int height);

// The process's application record (null outside a run).
app_record* app_get_record();

// Test seam: the pause before the window shows, in milliseconds (2000 by
// default; the manual clock does not move while the UI thread sleeps).
void app_set_start_pause_ms(uint32_t ms);

class iMireloHDAppDelegate : public VellmarDelegate {
 public:
  int preparationInit() override;
  int initApplication() override;
  int unInitApplication() override;
  int backgroudApplication() override;
  int pausedApplication() override;
  int resumeApplication() override;
  int exitApplication() override;
  int volumeHasChanged(float volume) override;
  void notifyNetworkStatusOrTypeHasBeenChanged(int current, int previous) override;
  bool shouldOrientation(int orientation) override;
  bool did_finish_launching() override;
};
