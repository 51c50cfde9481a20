// The scripted key/value store both fake libraries answer from: integer keys (atomics, so that
// concurrent calls record without a lock) and byte keys (under one mutex), looked up by name.
// Each fake keeps its own key tables and defaults; reset() brings every key back to them.
// Header-only and portable: it is built into Linux and MinGW libraries alike.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace fakelib {

struct IntKey {
  const char* name;
  int64_t initial;
  std::atomic<int64_t> value;
};

// A byte key with no initial bytes starts empty.
struct BytesKey {
  const char* name;
  const void* initial = nullptr;
  size_t initialLength = 0;
  std::vector<uint8_t> value{};
};

// The log stops growing here, so that a long run cannot exhaust memory.
constexpr size_t kLogCapacity = size_t{1} << 20;

class ScriptStore {
 public:
  template <size_t IntCount, size_t BytesCount>
  ScriptStore(IntKey (&ints)[IntCount], BytesKey (&bytes)[BytesCount])
      : ints_(ints), intCount_(IntCount), bytes_(bytes), bytesCount_(BytesCount) {}
  ScriptStore(const ScriptStore&) = delete;
  ScriptStore& operator=(const ScriptStore&) = delete;

  IntKey* findInt(const char* key) {
    for (size_t i = 0; i < intCount_; ++i)
      if (std::strcmp(ints_[i].name, key) == 0) return &ints_[i];
    return nullptr;
  }

  BytesKey* findBytes(const char* key) {
    for (size_t i = 0; i < bytesCount_; ++i)
      if (std::strcmp(bytes_[i].name, key) == 0) return &bytes_[i];
    return nullptr;
  }

  // For the fake's own keys, which exist.
  int64_t get(const char* key) { return findInt(key)->value.load(std::memory_order_relaxed); }
  void put(const char* key, int64_t value) { findInt(key)->value.store(value, std::memory_order_relaxed); }

  std::vector<uint8_t> bytes(const char* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return findBytes(key)->value;
  }

  void putBytes(const char* key, const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    findBytes(key)->value.assign(p, p + length);
  }

  void reset() {
    for (size_t i = 0; i < intCount_; ++i) ints_[i].value.store(ints_[i].initial, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bytesCount_; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(bytes_[i].initial);
      bytes_[i].value.assign(p, p + bytes_[i].initialLength);
    }
  }

  // Counts the call and appends it to the log; returns rv.<function>, or 0 where the fake
  // scripts that function's result under other keys.
  int64_t enter(const char* function) {
    const std::string name(function);
    findInt(("calls." + name).c_str())->value.fetch_add(1, std::memory_order_relaxed);
    findInt("calls.total")->value.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<uint8_t>& log = findBytes("log")->value;
      if (log.size() < kLogCapacity) {
        log.insert(log.end(), name.begin(), name.end());
        log.push_back('\n');
      }
    }
    const IntKey* rv = findInt(("rv." + name).c_str());
    return rv == nullptr ? 0 : rv->value.load(std::memory_order_relaxed);
  }

  // Takes the first frame off a queue of frames, each a 4-byte big-endian value and a 2-byte
  // big-endian length followed by that many bytes. False when the queue is empty; a frame cut
  // short takes what is there and empties the queue.
  bool popFrame(const char* key, int64_t* value, std::vector<uint8_t>* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t>& queue = findBytes(key)->value;
    if (queue.size() < 6) {
      queue.clear();
      return false;
    }
    const uint32_t v = (uint32_t{queue[0]} << 24) | (uint32_t{queue[1]} << 16) | (uint32_t{queue[2]} << 8) | queue[3];
    size_t length = (size_t{queue[4]} << 8) | queue[5];
    if (length > queue.size() - 6) length = queue.size() - 6;
    *value = static_cast<int32_t>(v);
    data->assign(queue.begin() + 6, queue.begin() + 6 + static_cast<std::ptrdiff_t>(length));
    queue.erase(queue.begin(), queue.begin() + 6 + static_cast<std::ptrdiff_t>(length));
    return true;
  }

  // Appends a 2-byte big-endian length and the bytes (at most 65535 of them), up to the log's
  // capacity.
  void appendFrame(const char* key, const void* data, size_t length) {
    if (length > 0xFFFF) length = 0xFFFF;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t>& log = findBytes(key)->value;
    if (log.size() + 2 + length > kLogCapacity) return;
    log.push_back(static_cast<uint8_t>(length >> 8));
    log.push_back(static_cast<uint8_t>(length));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    log.insert(log.end(), p, p + length);
  }

  // The scripted length, or the length of the scripted bytes when it is -1.
  int64_t scriptedLength(const char* lengthKey, const std::vector<uint8_t>& data) {
    const int64_t length = get(lengthKey);
    return length == -1 ? static_cast<int64_t>(data.size()) : length;
  }

  // The control functions' bodies: a test may name a key this fake lacks, so every lookup is checked.
  int controlSet(const char* key, int64_t value) {
    IntKey* k = findInt(key);
    if (k == nullptr) return -1;
    k->value.store(value, std::memory_order_relaxed);
    return 0;
  }

  int64_t controlGet(const char* key) {
    IntKey* k = findInt(key);
    return k == nullptr ? INT64_MIN : k->value.load(std::memory_order_relaxed);
  }

  int controlSetBytes(const char* key, const uint8_t* data, int32_t length) {
    if (findBytes(key) == nullptr || length < 0) return -1;
    putBytes(key, data, static_cast<size_t>(length));
    return 0;
  }

  int32_t controlGetBytes(const char* key, uint8_t* out, int32_t capacity) {
    if (findBytes(key) == nullptr) return -1;
    const std::vector<uint8_t> value = bytes(key);
    const size_t n = capacity < 0 ? 0 : (value.size() < size_t(capacity) ? value.size() : size_t(capacity));
    if (n > 0) std::memcpy(out, value.data(), n);
    return static_cast<int32_t>(value.size());
  }

 private:
  IntKey* ints_;
  size_t intCount_;
  BytesKey* bytes_;
  size_t bytesCount_;
  std::mutex mutex_;
};

// Writes at most capacity bytes of data into buffer.
inline void fill(void* buffer, uint64_t capacity, const std::vector<uint8_t>& data) {
  if (buffer == nullptr) return;
  const size_t n = data.size() < capacity ? data.size() : static_cast<size_t>(capacity);
  if (n > 0) std::memcpy(buffer, data.data(), n);
}

}  // namespace fakelib

// Defines the five exported control functions <prefix>_set/_get/_set_bytes/_get_bytes/_reset
// over a store; their declarations (and export attributes) come from the fake's control header.
#define FAKELIB_CONTROL_FUNCTIONS(prefix, store, resetAll)                                            \
  extern "C" int prefix##_set(const char* key, int64_t value) { return (store).controlSet(key, value); } \
  extern "C" int64_t prefix##_get(const char* key) { return (store).controlGet(key); }                \
  extern "C" int prefix##_set_bytes(const char* key, const uint8_t* data, int32_t length) {           \
    return (store).controlSetBytes(key, data, length);                                                \
  }                                                                                                   \
  extern "C" int32_t prefix##_get_bytes(const char* key, uint8_t* out, int32_t capacity) {            \
    return (store).controlGetBytes(key, out, capacity);                                               \
  }                                                                                                   \
  extern "C" void prefix##_reset(void) { resetAll(); }
