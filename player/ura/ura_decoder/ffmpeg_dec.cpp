#include "player/ura/ura_decoder/ffmpeg_dec.h"

#include "player/ura/ura_decoder/decoder_proxy.h"

namespace {
bool ffmpeg_dec_init(const ura_io_ops*) { return true; }
void ffmpeg_dec_uninit() {}
void* ffmpeg_dec_create(int, const char*) { return nullptr; }
}  // namespace

void ffmpeg_dec_fill_ops(ura_decoder_ops* ops) {
  ops->init = ffmpeg_dec_init;
  ops->uninit = ffmpeg_dec_uninit;
  ops->create = ffmpeg_dec_create;
}
