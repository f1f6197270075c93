#include "toolkit/timer/timer.h"

// The delegate's platform timers are not built yet: every call answers as
// before start-up.
int add_timer(WIDGET*, int, int) { return 1; }
int remove_timer(WIDGET*, int) { return 1; }
int remove_widget_timer(WIDGET*) { return 1; }
