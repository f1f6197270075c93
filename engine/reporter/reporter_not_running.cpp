// The reporter is not part of this build yet: its calls answer "not running".
#include "engine/reporter/reporter.h"

int32_t emb_reporter_common_stop_task(p2sp_task*, const uint32_t*) { return -1; }
