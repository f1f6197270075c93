/*
 * Keeps the audio session's state and passes volume changes on to registered listeners. A change
 * starts in a volume source, which calls the handler the session installed, and the session then
 * calls the listeners for the volume property. Session and built-in source have separate mutexes,
 * and callbacks run with neither held, so a callback may call back into either object.
 */
#include "platform/audio_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat {

float SettableVolumeSource::volume() const {
  std::lock_guard lock(mu_);
  return volume_;
}

void SettableVolumeSource::set_change_handler(std::function<void(float)> fn) {
  std::lock_guard lock(mu_);
  handler_ = std::move(fn);
}

void SettableVolumeSource::set_volume(float v) {
  // NaN is turned into 0 first: clamp would let it through, and since NaN differs from itself the
  // equality check below would report a change on repeated calls.
  v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
  std::function<void(float)> fn;
  {
    std::lock_guard lock(mu_);
    if (v == volume_) return;
    volume_ = v;
    fn = handler_;
  }
  if (fn) fn(v);
}

AudioSession& AudioSession::shared() {
  static AudioSession session;
  return session;
}

// Passing null selects the built-in source and connects its handler, so source_ is set before use.
AudioSession::AudioSession() { set_volume_source(nullptr); }

int AudioSession::initialize() { return 0; }

int AudioSession::set_active(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
  return 0;
}

bool AudioSession::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

int AudioSession::add_property_listener(uint32_t property, Listener fn, void* client) {
  if (!fn || (property != kAudioRouteChange && property != kCurrentHardwareOutputVolume &&
              property != kOverrideSpeaker))
    return kUnsupportedProperty;
  std::lock_guard lock(mu_);
  for (const Entry& e : listeners_)
    if (e.property == property && e.fn == fn && e.client == client) return 0;
  listeners_.push_back({property, fn, client});
  return 0;
}

int AudioSession::remove_property_listener(uint32_t property, Listener fn) {
  std::lock_guard lock(mu_);
  // The client is not compared, so one call removes the function for all clients that registered
  // it.
  std::erase_if(listeners_, [&](const Entry& e) { return e.property == property && e.fn == fn; });
  return 0;
}

int AudioSession::get_property(uint32_t property, uint32_t* size, void* value) const {
  // The size is in and out: a larger buffer is accepted, and the size becomes the 4 bytes written.
  if ((property == kAudioCategory || property == kOverrideCategoryMixWithOthers) && size && *size >= 4 && value) {
    std::lock_guard lock(mu_);
    const uint32_t v = property == kAudioCategory ? category_ : mix_with_others_;
    std::memcpy(value, &v, 4);
    *size = 4;
    return 0;
  }
  if (property != kCurrentHardwareOutputVolume || !size || *size < 4 || !value) return kUnsupportedProperty;
  VolumeSource* source;
  {
    std::lock_guard lock(mu_);
    source = source_;
  }
  float v = source->volume();
  std::memcpy(value, &v, 4);
  *size = 4;
  return 0;
}

int AudioSession::set_property(uint32_t property, uint32_t size, const void* value) {
  // Unlike reading, setting needs a size of exactly 4.
  if ((property != kAudioCategory && property != kOverrideCategoryMixWithOthers) || size != 4 || !value) {
    return kUnsupportedProperty;
  }
  uint32_t v;
  std::memcpy(&v, value, 4);
  std::lock_guard lock(mu_);
  (property == kAudioCategory ? category_ : mix_with_others_) = v;
  return 0;
}

void AudioSession::set_volume_source(VolumeSource* source) {
  VolumeSource* old;
  {
    std::lock_guard lock(mu_);
    old = source_;
    source_ = source ? source : &builtin_;
  }
  // The replaced source loses its handler, so its later changes no longer reach the listeners.
  if (old && old != source_) old->set_change_handler(nullptr);
  (source ? source : &builtin_)->set_change_handler([this](float v) { volume_changed(v); });
}

void AudioSession::volume_changed(float v) {
  // Listeners are called from a copy, so they may add or remove entries. One removed during this
  // round is still called if it was already copied.
  std::vector<Entry> call;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : listeners_)
      if (e.property == kCurrentHardwareOutputVolume) call.push_back(e);
  }
  for (const Entry& e : call) e.fn(e.client, e.property, 4, &v);
}

}  // namespace plat
