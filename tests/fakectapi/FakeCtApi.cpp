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

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "ScriptStore.h"
#include "fake_ctapi_control.h"

#ifndef FAKE_CTAPI_VARIANT
#define FAKE_CTAPI_VARIANT "full"
#endif

namespace {

using IU8 = uint8_t;
using IU16 = uint16_t;
using IS8 = int8_t;

constexpr IS8 ERR_INVALID = -1;

using fakelib::BytesKey;
using fakelib::IntKey;
using fakelib::fill;

// clang-format off
IntKey intKeys[] = {
  {"rv.CT_init", 0, {0}}, {"rv.CT_data", 0, {0}}, {"rv.CT_close", 0, {0}},
  {"out.lenr", -1, {0}}, {"out.dad", -1, {0}}, {"out.sad", -1, {0}},
  {"calls.CT_init", 0, {0}}, {"calls.CT_data", 0, {0}}, {"calls.CT_close", 0, {0}}, {"calls.total", 0, {0}},
  {"in.ctn", -1, {0}}, {"in.pn", -1, {0}}, {"in.dad", -1, {0}}, {"in.sad", -1, {0}},
  {"in.lenc", -1, {0}}, {"in.lenrIn", -1, {0}},
  {"hang.CT_data", 0, {0}}, {"hang.CT_close", 0, {0}}, {"calls.hanging", 0, {0}},
  {"mode.ctnInUse", 0, {0}},
};
// clang-format on

BytesKey bytesKeys[] = {
    {"out.response"}, {"out.command"}, {"in.command"}, {"log"}, {"out.dataQueue"}, {"in.dataLog"}, {"in.initLog"},
    {"variant", FAKE_CTAPI_VARIANT, sizeof FAKE_CTAPI_VARIANT - 1},
};

fakelib::ScriptStore store(intKeys, bytesKeys);

int64_t get(const char* key) { return store.get(key); }
void put(const char* key, int64_t value) { store.put(key, value); }
std::vector<uint8_t> bytes(const char* key) { return store.bytes(key); }
void putBytes(const char* key, const void* data, size_t length) { store.putBytes(key, data, length); }

// The terminal numbers CT_init opened and CT_close has not closed, for mode.ctnInUse.
std::mutex openMutex;
std::set<IU16> openCtns;

void resetAll() {
  store.reset();
  std::lock_guard<std::mutex> lock(openMutex);
  openCtns.clear();
}

// mode.ctnInUse: whether ctn is open, as a real library keeps its terminal numbers.
bool isOpen(IU16 ctn) {
  std::lock_guard<std::mutex> lock(openMutex);
  return openCtns.count(ctn) != 0;
}

struct Initializer {
  Initializer() { resetAll(); }
} initializer;

// The scripted result's low 8 bits, as a signed 8-bit result.
IS8 enter(const char* function) { return static_cast<IS8>(static_cast<uint8_t>(store.enter(function))); }

// A library that stops answering: the call returns only once the test sets the key back to 0.
void hangWhileAsked(const char* key) {
  if (get(key) == 0) return;
  std::atomic<int64_t>& hanging = store.findInt("calls.hanging")->value;
  hanging.fetch_add(1);
  while (get(key) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hanging.fetch_sub(1);
}

}  // namespace

extern "C" {

FAKELIB_CONTROL_FUNCTIONS(fake_ctapi, store, resetAll)

#ifndef FAKE_CTAPI_OMIT_CT_init
FAKE_CTAPI_EXPORT IS8 FAKE_API CT_init(IU16 ctn, IU16 pn) {
  const IS8 rv = enter("CT_init");
  put("in.ctn", ctn);
  put("in.pn", pn);
  const uint8_t logged[] = {static_cast<uint8_t>(ctn >> 8), static_cast<uint8_t>(ctn), static_cast<uint8_t>(pn >> 8),
                            static_cast<uint8_t>(pn)};
  store.appendFrame("in.initLog", logged, sizeof logged);
  if (get("mode.ctnInUse") == 0) return rv;
  if (isOpen(ctn)) return ERR_INVALID;
  if (rv == 0) {
    std::lock_guard<std::mutex> lock(openMutex);
    openCtns.insert(ctn);
  }
  return rv;
}
#endif

#ifndef FAKE_CTAPI_OMIT_CT_data
FAKE_CTAPI_EXPORT IS8 FAKE_API CT_data(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr,
                                       IU8* response) {
  const IS8 rv = enter("CT_data");
  hangWhileAsked("hang.CT_data");
  put("in.ctn", ctn);
  put("in.dad", *dad);
  put("in.sad", *sad);
  put("in.lenc", lenc);
  put("in.lenrIn", *lenr);
  putBytes("in.command", command, lenc);
  std::vector<uint8_t> logged = {static_cast<uint8_t>(ctn >> 8), static_cast<uint8_t>(ctn), *dad};
  logged.insert(logged.end(), command, command + lenc);
  store.appendFrame("in.dataLog", logged.data(), logged.size());
  if (get("mode.ctnInUse") != 0 && !isOpen(ctn)) return ERR_INVALID;
  int64_t queuedRv = 0;
  std::vector<uint8_t> queued;
  if (store.popFrame("out.dataQueue", &queuedRv, &queued)) {
    fill(response, *lenr, queued);
    *lenr = static_cast<IU16>(queued.size());
    std::swap(*dad, *sad);
    return static_cast<IS8>(static_cast<uint8_t>(queuedRv));
  }
  // Written whatever the result, so that a test sees what the bridge lets through.
  fill(command, lenc, bytes("out.command"));
  const std::vector<uint8_t> answer = bytes("out.response");
  fill(response, *lenr, answer);
  *lenr = static_cast<IU16>(store.scriptedLength("out.lenr", answer));
  if (get("out.dad") != -1) *dad = static_cast<IU8>(get("out.dad"));
  if (get("out.sad") != -1) *sad = static_cast<IU8>(get("out.sad"));
  return rv;
}
#endif

#ifndef FAKE_CTAPI_OMIT_CT_close
FAKE_CTAPI_EXPORT IS8 FAKE_API CT_close(IU16 ctn) {
  const IS8 rv = enter("CT_close");
  hangWhileAsked("hang.CT_close");
  put("in.ctn", ctn);
  if (get("mode.ctnInUse") == 0) return rv;
  std::lock_guard<std::mutex> lock(openMutex);
  return openCtns.erase(ctn) != 0 ? rv : ERR_INVALID;
}
#endif

}  // extern "C"
