// A CT-API library of the tests' own. It records every argument it receives and replays
// scripted answers (see fake_ctapi_control.h). Each FAKE_CTAPI_OMIT_<name> define leaves one
// entry point out, for the variants that lack it. On Windows the entry points are stdcall and
// exported undecorated, as card-terminal vendors ship them.

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define FAKE_API WINAPI
#else
#define FAKE_API
#endif

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_ctapi_control.h"

#ifndef FAKE_CTAPI_VARIANT
#define FAKE_CTAPI_VARIANT "full"
#endif

namespace {

using IU8 = uint8_t;
using IU16 = uint16_t;
using IS8 = int8_t;

struct IntKey {
  const char* name;
  int64_t initial;
  std::atomic<int64_t> value;
};

struct BytesKey {
  const char* name;
  std::vector<uint8_t> value;
};

// clang-format off
IntKey intKeys[] = {
  {"rv.CT_init", 0, {0}}, {"rv.CT_data", 0, {0}}, {"rv.CT_close", 0, {0}},
  {"out.lenr", -1, {0}}, {"out.dad", -1, {0}}, {"out.sad", -1, {0}},
  {"calls.CT_init", 0, {0}}, {"calls.CT_data", 0, {0}}, {"calls.CT_close", 0, {0}}, {"calls.total", 0, {0}},
  {"in.ctn", -1, {0}}, {"in.pn", -1, {0}}, {"in.dad", -1, {0}}, {"in.sad", -1, {0}},
  {"in.lenc", -1, {0}}, {"in.lenrIn", -1, {0}},
};
// clang-format on

BytesKey bytesKeys[] = {
    {"out.response", {}}, {"out.command", {}}, {"in.command", {}}, {"log", {}}, {"variant", {}},
};

std::mutex bytesMutex;

IntKey* findInt(const char* key) {
  for (IntKey& k : intKeys)
    if (std::strcmp(k.name, key) == 0) return &k;
  return nullptr;
}

BytesKey* findBytes(const char* key) {
  for (BytesKey& k : bytesKeys)
    if (std::strcmp(k.name, key) == 0) return &k;
  return nullptr;
}

int64_t get(const char* key) { return findInt(key)->value.load(std::memory_order_relaxed); }
void put(const char* key, int64_t value) { findInt(key)->value.store(value, std::memory_order_relaxed); }

std::vector<uint8_t> bytes(const char* key) {
  std::lock_guard<std::mutex> lock(bytesMutex);
  return findBytes(key)->value;
}

void putBytes(const char* key, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(bytesMutex);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  findBytes(key)->value.assign(p, p + length);
}

void resetAll() {
  for (IntKey& k : intKeys) k.value.store(k.initial, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(bytesMutex);
  for (BytesKey& k : bytesKeys) k.value.clear();
  const char* variant = FAKE_CTAPI_VARIANT;
  findBytes("variant")->value.assign(variant, variant + std::strlen(variant));
}

struct Initializer {
  Initializer() { resetAll(); }
} initializer;

// Counts the call and appends it to the log; returns the scripted result's low 8 bits.
IS8 enter(const char* function) {
  const std::string name(function);
  findInt(("calls." + name).c_str())->value.fetch_add(1, std::memory_order_relaxed);
  findInt("calls.total")->value.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(bytesMutex);
    std::vector<uint8_t>& log = findBytes("log")->value;
    if (log.size() < (1u << 20)) {
      log.insert(log.end(), name.begin(), name.end());
      log.push_back('\n');
    }
  }
  return static_cast<IS8>(static_cast<uint8_t>(get(("rv." + name).c_str())));
}

// Writes at most capacity bytes of data into buffer.
void fill(void* buffer, size_t capacity, const std::vector<uint8_t>& data) {
  if (buffer == nullptr) return;
  const size_t n = data.size() < capacity ? data.size() : capacity;
  if (n > 0) std::memcpy(buffer, data.data(), n);
}

}  // namespace

extern "C" {

int fake_ctapi_set(const char* key, int64_t value) {
  IntKey* k = findInt(key);
  if (k == nullptr) return -1;
  k->value.store(value, std::memory_order_relaxed);
  return 0;
}

int64_t fake_ctapi_get(const char* key) {
  IntKey* k = findInt(key);
  return k == nullptr ? INT64_MIN : k->value.load(std::memory_order_relaxed);
}

int fake_ctapi_set_bytes(const char* key, const uint8_t* data, int32_t length) {
  if (findBytes(key) == nullptr || length < 0) return -1;
  putBytes(key, data, static_cast<size_t>(length));
  return 0;
}

int32_t fake_ctapi_get_bytes(const char* key, uint8_t* out, int32_t capacity) {
  if (findBytes(key) == nullptr) return -1;
  const std::vector<uint8_t> value = bytes(key);
  const size_t n = capacity < 0 ? 0 : (value.size() < size_t(capacity) ? value.size() : size_t(capacity));
  if (n > 0) std::memcpy(out, value.data(), n);
  return static_cast<int32_t>(value.size());
}

void fake_ctapi_reset(void) { resetAll(); }

#ifndef FAKE_CTAPI_OMIT_CT_init
FAKE_CTAPI_EXPORT IS8 FAKE_API CT_init(IU16 ctn, IU16 pn) {
  const IS8 rv = enter("CT_init");
  put("in.ctn", ctn);
  put("in.pn", pn);
  return rv;
}
#endif

#ifndef FAKE_CTAPI_OMIT_CT_data
FAKE_CTAPI_EXPORT IS8 FAKE_API CT_data(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr,
                                       IU8* response) {
  const IS8 rv = enter("CT_data");
  put("in.ctn", ctn);
  put("in.dad", *dad);
  put("in.sad", *sad);
  put("in.lenc", lenc);
  put("in.lenrIn", *lenr);
  putBytes("in.command", command, lenc);
  // Written whatever the result, so that a test sees what the bridge lets through.
  fill(command, lenc, bytes("out.command"));
  const std::vector<uint8_t> answer = bytes("out.response");
  fill(response, *lenr, answer);
  const int64_t reported = get("out.lenr");
  *lenr = static_cast<IU16>(reported == -1 ? static_cast<int64_t>(answer.size()) : reported);
  if (get("out.dad") != -1) *dad = static_cast<IU8>(get("out.dad"));
  if (get("out.sad") != -1) *sad = static_cast<IU8>(get("out.sad"));
  return rv;
}
#endif

#ifndef FAKE_CTAPI_OMIT_CT_close
FAKE_CTAPI_EXPORT IS8 FAKE_API CT_close(IU16 ctn) {
  const IS8 rv = enter("CT_close");
  put("in.ctn", ctn);
  return rv;
}
#endif

}  // extern "C"
