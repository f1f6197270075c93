#include "player/ura/ura_decoder/i264_dec.h"

#include "player/ura/ura_decoder/decoder_proxy.h"

// Not built yet: the back end initialises but creates no decoder, so every
// open fails with "cannot create decoder".
namespace {
bool i264_dec_init(const ura_io_ops*) { return true; }
void i264_dec_uninit() {}
void* i264_dec_create(int, const char*) { return nullptr; }
}  // namespace

void i264_dec_fill_ops(ura_decoder_ops* ops) {
  ops->init = i264_dec_init;
  ops->uninit = i264_dec_uninit;
  ops->create = i264_dec_create;
}
