#include "toolkit/widget/container.h"

// The scroll container is not built yet: nothing is told.
int insert_sub_widget_pro(WIDGET*, WIDGET*) { return 1; }
