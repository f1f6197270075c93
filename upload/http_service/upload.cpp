// Upload bodies: not taken in yet; a POST is refused.
#include "upload/http_service/boa.h"

namespace boa {

int upload_start(http_request* req) {
  send_r_not_implemented(req);
  return 0;
}

int read_body(http_request* req) {
  req->status = DEAD;
  return 0;
}

int write_body(http_request* req) {
  req->status = DEAD;
  return 0;
}

void upload_abandon(http_request*, bool) {}

void upload_release(http_request*) {}

}  // namespace boa
