#pragma once
// The audio session: active state, property listeners and the output volume,
// which comes from a volume source. The built-in source is a settable one
// (no mixer is reachable headless); tests change it to drive the listeners.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace plat {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kAudioRouteChange = fourcc("roch");
constexpr uint32_t kCurrentHardwareOutputVolume = fourcc("chov");
constexpr uint32_t kOverrideSpeaker = fourcc("cspk");
// The category (a 4-byte code) and the mix-with-others override (4 bytes,
// 0 or 1): kept and read back, nothing else follows from them here.
constexpr uint32_t kAudioCategory = fourcc("acat");
constexpr uint32_t kOverrideCategoryMixWithOthers = fourcc("cmix");
constexpr uint32_t kCategorySoloAmbientSound = fourcc("solo");
constexpr uint32_t kCategoryMediaPlayback = fourcc("medi");

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual float volume() const = 0;
  // Called with the new volume (0.0 to 1.0) whenever it changes.
  virtual void set_change_handler(std::function<void(float)> fn) = 0;
};

// A volume that code sets: the headless default and the tests' fake.
class SettableVolumeSource : public VolumeSource {
 public:
  float volume() const override;
  void set_change_handler(std::function<void(float)> fn) override;
  // Clamps to 0..1 and reports a change to the handler, on this thread.
  void set_volume(float v);

 private:
  mutable std::mutex mu_;
  float volume_ = 1.0f;
  std::function<void(float)> handler_;
};

class AudioSession {
 public:
  using Listener = void (*)(void* client, uint32_t property, uint32_t size, const void* value);
  static constexpr int kUnsupportedProperty = 1;

  static AudioSession& shared();

  int initialize();
  int set_active(bool active);
  bool active() const;
  // Only the three properties above can be listened to. Adding a listener
  // that is there already changes nothing.
  int add_property_listener(uint32_t property, Listener fn, void* client);
  int remove_property_listener(uint32_t property, Listener fn);
  // The output volume ("chov") is a 4-byte float; the route and speaker
  // properties have no float value here: kUnsupportedProperty, value untouched.
  int get_property(uint32_t property, uint32_t* size, void* value) const;
  // Only the category and the mix-with-others override can be set, each a
  // 4-byte value; anything else is kUnsupportedProperty.
  int set_property(uint32_t property, uint32_t size, const void* value);

  // Null restores the built-in settable source.
  void set_volume_source(VolumeSource* source);
  SettableVolumeSource& builtin_source() { return builtin_; }

 private:
  AudioSession();
  void volume_changed(float v);

  struct Entry {
    uint32_t property;
    Listener fn;
    void* client;
  };
  mutable std::mutex mu_;
  bool active_ = false;
  uint32_t category_ = kCategorySoloAmbientSound;
  uint32_t mix_with_others_ = 0;
  std::vector<Entry> listeners_;
  SettableVolumeSource builtin_;
  VolumeSource* source_ = nullptr;
};

}  // namespace plat
