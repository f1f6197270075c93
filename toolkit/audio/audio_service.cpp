/*
 * Keeps a plain record for each stream and forwards calls to the OpenAL player that the record
 * owns. The service must be initialised before a stream is created, because a player needs a
 * current OpenAL context. Without one the record is still returned, with a null player that the
 * later calls check for.
 */
#include "toolkit/audio/audio_service.h"

#include "runtime/common/mempool.h"
#include "toolkit/audio/audio_service_impl.h"

int init_audio_service() { return init_audio_service_impl(); }

int uninit_audio_service() { return uninit_audio_service_impl(); }

AUDIO_SERVICE* create_audio_service(int32_t sample_rate, int32_t channels, int32_t bits_per_sample) {
  AUDIO_SERVICE* service = nullptr;
  if (kx_malloc(sizeof(AUDIO_SERVICE), &service)) return nullptr;
  service->sample_rate = sample_rate;
  service->channels = channels;
  service->bits_per_sample = bits_per_sample;
  service->player = create_audio_service_impl(sample_rate, channels, bits_per_sample);
  return service;
}

int destroy_audio_service(AUDIO_SERVICE* service) {
  if (!service) return 0;
  release_audio_service_impl(service->player);
  kx_free(service);
  return 0;
}

int set_audio_service_samplerate(AUDIO_SERVICE* service, int32_t sample_rate) {
  if (!service || !service->player) return 1;
  service->player->set_frequency(sample_rate);
  service->player->set_format();
  service->sample_rate = sample_rate;
  return 0;
}

int set_audio_service_channels(AUDIO_SERVICE* service, int32_t channels) {
  if (!service || !service->player) return 1;
  // The player turns anything but 1 or 2 into mono, while the record keeps the number passed:
  // after 6, the player has 1 and the record 6.
  service->player->set_channels(channels);
  service->channels = channels;
  return 0;
}

int set_audio_service_volume(AUDIO_SERVICE* service, int32_t volume) {
  if (!service || !service->player) return 1;
  service->player->set_volume(volume);
  return 0;
}

int play_audio_buffer(AUDIO_SERVICE* service, const void* data, int32_t length) {
  if (!service || !service->player) return 1;
  return service->player->play_audio_buffer(data, length);
}

int empty_audio_buffer(AUDIO_SERVICE* service) {
  // Without a stream nothing can be queued, so this counts as success.
  if (!service || !service->player) return 0;
  return service->player->empty_buffer_queue();
}
